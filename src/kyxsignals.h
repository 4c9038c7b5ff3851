// A small thread-safe signal and slot library: the owner of an event raises a signal, and any
// number of listeners connect callbacks to it and keep a connection to disconnect them again.
// Used by the node's UI notifications, the node and wallet interfaces and the wallet's events.
// Any thread may connect, disconnect or emit; slots run on the emitting thread with no lock of
// this library held, so a slot may connect, disconnect or emit again, on the same signal too.
#ifndef ZELTAR_KYXSIGNALS_H
#define ZELTAR_KYXSIGNALS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kyxsignals {

namespace detail {
/** What a connection shares with its signal: connected until the first disconnect, never again after. */
struct connection_state {
    std::atomic<bool> connected{true};
};
} // namespace detail

/**
 * A handle on one connected slot. Copies share the slot; dropping a connection does not
 * disconnect it. Disconnecting works from any thread, any number of times, also after the
 * signal itself is gone.
 */
class connection
{
public:
    connection() = default;
    explicit connection(std::shared_ptr<detail::connection_state> state) : m_state{std::move(state)} {}

    void disconnect()
    {
        if (m_state) m_state->connected.store(false);
    }
    bool connected() const { return m_state && m_state->connected.load(); }
    /** The shared state, for handlers that keep the slot's record alive. */
    const std::shared_ptr<detail::connection_state>& state() const { return m_state; }

private:
    std::shared_ptr<detail::connection_state> m_state;
};

/** Owns a connection and disconnects it when destroyed. */
class scoped_connection
{
public:
    scoped_connection() = default;
    scoped_connection(connection conn) : m_connection{std::move(conn)} {}
    scoped_connection(scoped_connection&& other) noexcept : m_connection{std::exchange(other.m_connection, {})} {}
    scoped_connection& operator=(scoped_connection&& other) noexcept
    {
        if (this != &other) {
            m_connection.disconnect();
            m_connection = std::exchange(other.m_connection, {});
        }
        return *this;
    }
    scoped_connection(const scoped_connection&) = delete;
    scoped_connection& operator=(const scoped_connection&) = delete;
    ~scoped_connection() { m_connection.disconnect(); }

    void disconnect() { m_connection.disconnect(); }
    bool connected() const { return m_connection.connected(); }

private:
    connection m_connection;
};

/** The result of an emission: the last slot's answer, and whether any slot answered at all. */
template <typename T>
class optional_last_value
{
public:
    using result_type = std::optional<T>;
};

template <>
class optional_last_value<void>
{
public:
    using result_type = void;
};

template <typename Signature, typename Combiner = optional_last_value<typename std::function<Signature>::result_type>>
class signal;

template <typename R, typename... Args, typename Combiner>
class signal<R(Args...), Combiner>
{
public:
    using result_type = typename Combiner::result_type;
    using slot_type = std::function<R(Args...)>;

    /** One connected slot; shared by the list, its connections and running emissions. */
    struct connection_holder : detail::connection_state {
        explicit connection_holder(slot_type cb) : callback{std::move(cb)} {}
        const slot_type callback;
    };

    signal() = default;
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;

    /** Connects a copy of the callable; its calls follow those of every earlier connection. */
    connection connect(const slot_type& callback)
    {
        std::lock_guard lock{m_mutex};
        // Disconnected holders leave the list only here, which bounds it by the live connections
        // plus those disconnected since the last connect.
        std::erase_if(m_holders, [](const std::shared_ptr<connection_holder>& holder) { return !holder->connected.load(); });
        auto holder{std::make_shared<connection_holder>(callback)};
        m_holders.push_back(holder);
        return connection{std::move(holder)};
    }

    /**
     * Calls every slot connected when the emission starts, in connection order, skipping those
     * disconnected before their turn. For a result type: the last called slot's answer, nothing
     * when no slot was called. An exception from a slot ends the emission.
     */
    result_type operator()(Args... args)
    {
        std::vector<std::shared_ptr<connection_holder>> snapshot;
        {
            std::lock_guard lock{m_mutex};
            if (m_holders.empty()) return result_type();
            snapshot = m_holders;
        }
        if constexpr (std::is_void_v<R>) {
            for (const auto& holder : snapshot) {
                if (holder->connected.load()) holder->callback(args...);
            }
        } else {
            result_type result;
            for (const auto& holder : snapshot) {
                if (holder->connected.load()) result = holder->callback(args...);
            }
            return result;
        }
    }

    /** No slot is still connected. */
    bool empty() const
    {
        std::lock_guard lock{m_mutex};
        return std::none_of(m_holders.begin(), m_holders.end(), [](const std::shared_ptr<connection_holder>& holder) { return holder->connected.load(); });
    }

    /** Holders in the list, disconnected ones not yet pruned included. */
    size_t holder_count() const
    {
        std::lock_guard lock{m_mutex};
        return m_holders.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<connection_holder>> m_holders;
};

} // namespace kyxsignals

#endif // ZELTAR_KYXSIGNALS_H
