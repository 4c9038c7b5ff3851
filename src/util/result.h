// The outcome of a fallible operation: a value, or the error message for the user.
// Used wherever a failure carries a text (start-up steps, option checks, wallet loading).
// A plain value type: not synchronised; copy or move it like the value it holds.
#ifndef ZELTAR_UTIL_RESULT_H
#define ZELTAR_UTIL_RESULT_H

#include <util/check.h>
#include <util/translation.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/** The failure side, so that `return util::Error{message};` reads as what it is. */
struct Error {
    bilingual_str message;
};

template <typename M>
class Result
{
    // Result<void> holds no value, only success or the error.
    using T = std::conditional_t<std::is_void_v<M>, std::monostate, M>;

    std::variant<bilingual_str, T> m_variant;

public:
    Result() requires std::is_void_v<M> : m_variant{std::in_place_index<1>, std::monostate{}} {}
    Result(T value) requires(!std::is_void_v<M>) : m_variant{std::in_place_index<1>, std::move(value)} {}
    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& value() const
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    T& value()
    {
        Assert(has_value());
        return std::get<1>(m_variant);
    }
    template <typename U>
    T value_or(U&& default_value) const&
    {
        return has_value() ? value() : static_cast<T>(std::forward<U>(default_value));
    }
    const T& operator*() const { return value(); }
    T& operator*() { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    /** The error message; only valid on failure. */
    const bilingual_str& error() const
    {
        Assert(!has_value());
        return std::get<0>(m_variant);
    }
};

/** The error message of a failed result, or an empty text for a successful one. */
template <typename T>
bilingual_str ErrorString(const Result<T>& result)
{
    return result ? bilingual_str{} : result.error();
}

} // namespace util

#endif // ZELTAR_UTIL_RESULT_H
