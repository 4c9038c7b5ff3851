// A value or an error of a stated type, for results whose failure is not a user-facing text
// (a worker pool refusing a task, a raw block read that failed).
// A plain value type: not synchronised; copy or move it like what it holds.
#ifndef ZELTAR_UTIL_EXPECTED_H
#define ZELTAR_UTIL_EXPECTED_H

#include <util/check.h>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/** Thrown when the value of an Expected that holds an error is read. */
class BadExpectedAccess : public std::exception
{
public:
    const char* what() const noexcept override { return "Bad util::Expected access"; }
};

[[noreturn]] void ThrowBadExpectedAccess();

/** The error side, so that `return util::Unexpected{error};` reads as what it is. */
template <typename E>
class Unexpected
{
public:
    constexpr explicit Unexpected(E e) : m_error{std::move(e)} {}
    constexpr const E& error() const& noexcept { return m_error; }
    constexpr E& error() & noexcept { return m_error; }
    constexpr E&& error() && noexcept { return std::move(m_error); }

private:
    E m_error;
};

template <typename T, typename E>
class Expected
{
    // Expected<void, E> holds no value, only success or the error.
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::variant<Value, E> m_data;

public:
    constexpr Expected() requires std::is_void_v<T> : m_data{std::in_place_index<0>} {}
    constexpr Expected() requires(!std::is_void_v<T> && std::is_default_constructible_v<T>) : m_data{std::in_place_index<0>} {}
    template <typename V>
        requires(!std::is_void_v<T> && std::is_constructible_v<Value, V &&>)
    constexpr Expected(V&& value) : m_data{std::in_place_index<0>, std::forward<V>(value)}
    {
    }
    template <typename Err>
    constexpr Expected(Unexpected<Err> u) : m_data{std::in_place_index<1>, std::move(u).error()}
    {
    }

    constexpr bool has_value() const noexcept { return m_data.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr const Value& value() const&
    {
        if (!has_value()) ThrowBadExpectedAccess();
        return std::get<0>(m_data);
    }
    constexpr Value& value() &
    {
        if (!has_value()) ThrowBadExpectedAccess();
        return std::get<0>(m_data);
    }
    constexpr Value&& value() &&
    {
        if (!has_value()) ThrowBadExpectedAccess();
        return std::get<0>(std::move(m_data));
    }

    constexpr const E& error() const&
    {
        Assert(!has_value());
        return std::get<1>(m_data);
    }
    constexpr E& error() &
    {
        Assert(!has_value());
        return std::get<1>(m_data);
    }
    constexpr E&& error() &&
    {
        Assert(!has_value());
        return std::get<1>(std::move(m_data));
    }

    constexpr const Value& operator*() const& { return value(); }
    constexpr Value& operator*() & { return value(); }
    constexpr const Value* operator->() const { return &value(); }
    constexpr Value* operator->() { return &value(); }
};

} // namespace util

#endif // ZELTAR_UTIL_EXPECTED_H
