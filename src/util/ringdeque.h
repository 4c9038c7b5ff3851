// RingDeque: a double-ended queue of trivially copyable elements in one contiguous ring buffer,
// for the small work queues of cluster linearization. Elements never move except when the buffer
// grows (to 2 × size + 2) or is resized. Not thread-safe: one owner at a time.
#ifndef ZELTAR_UTIL_RINGDEQUE_H
#define ZELTAR_UTIL_RINGDEQUE_H

#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
class RingDeque
{
    static_assert(std::is_trivially_copyable_v<T>, "elements are copied as plain bytes");

    T* m_buffer{nullptr};
    size_t m_capacity{0};
    size_t m_offset{0}; //!< buffer index of element 0; 0 when empty or just reallocated
    size_t m_size{0};

    size_t BufferIndex(size_t i) const noexcept
    {
        const size_t index{m_offset + i};
        return index >= m_capacity ? index - m_capacity : index;
    }

    void Release() noexcept
    {
        if (m_buffer) std::allocator<T>{}.deallocate(m_buffer, m_capacity);
        m_buffer = nullptr;
    }

    void GrowIfFull()
    {
        if (m_size == m_capacity) SetCapacity(2 * m_size + 2);
    }

public:
    RingDeque() noexcept = default;
    ~RingDeque() { Release(); }
    RingDeque(const RingDeque& other) { *this = other; }
    RingDeque& operator=(const RingDeque& other)
    {
        if (this == &other) return *this;
        Clear();
        SetCapacity(other.m_size);
        for (size_t i{0}; i < other.m_size; ++i) PushBack(other[i]);
        return *this;
    }
    RingDeque(RingDeque&& other) noexcept
        : m_buffer{std::exchange(other.m_buffer, nullptr)}, m_capacity{std::exchange(other.m_capacity, 0)},
          m_offset{std::exchange(other.m_offset, 0)}, m_size{std::exchange(other.m_size, 0)} {}
    RingDeque& operator=(RingDeque&& other) noexcept
    {
        if (this == &other) return *this;
        Release();
        m_buffer = std::exchange(other.m_buffer, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_offset = std::exchange(other.m_offset, 0);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }

    /** Moves the elements into a buffer of exactly capacity elements, in order from index 0. */
    void SetCapacity(size_t capacity)
    {
        Assert(capacity >= m_size);
        T* buffer{capacity > 0 ? std::allocator<T>{}.allocate(capacity) : nullptr};
        if (m_size > 0) {
            const size_t head{std::min(m_size, m_capacity - m_offset)};
            std::memcpy(static_cast<void*>(buffer), m_buffer + m_offset, head * sizeof(T));
            std::memcpy(static_cast<void*>(buffer + head), m_buffer, (m_size - head) * sizeof(T));
        }
        Release();
        m_buffer = buffer;
        m_capacity = capacity;
        m_offset = 0;
    }

    template <typename... Args>
    T& EmplaceBack(Args&&... args)
    {
        GrowIfFull();
        T* slot{::new (static_cast<void*>(m_buffer + BufferIndex(m_size))) T{std::forward<Args>(args)...}};
        ++m_size;
        return *slot;
    }
    void PushBack(const T& value) { EmplaceBack(value); }

    T& Front() noexcept { return m_buffer[m_offset]; }
    const T& Front() const noexcept { return m_buffer[m_offset]; }
    T& Back() noexcept { return m_buffer[BufferIndex(m_size - 1)]; }
    const T& Back() const noexcept { return m_buffer[BufferIndex(m_size - 1)]; }
    void PopFront() noexcept
    {
        --m_size;
        m_offset = m_size == 0 ? 0 : BufferIndex(1);
    }
    T& operator[](size_t i) noexcept { return m_buffer[BufferIndex(i)]; }
    const T& operator[](size_t i) const noexcept { return m_buffer[BufferIndex(i)]; }

    /** Empties the queue and keeps the buffer. */
    void Clear() noexcept
    {
        m_size = 0;
        m_offset = 0;
    }

    size_t Size() const noexcept { return m_size; }
    bool Empty() const noexcept { return m_size == 0; }
    size_t Capacity() const noexcept { return m_capacity; }
    /** Buffer index of the front element (layout, for tests of the growth rules). */
    size_t Offset() const noexcept { return m_offset; }
    /** The element stored at buffer index i, in or outside the queue (layout, for tests). */
    const T& AtBufferIndex(size_t i) const noexcept { return m_buffer[i]; }
};

#endif // ZELTAR_UTIL_RINGDEQUE_H
