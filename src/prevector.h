// prevector: a vector of trivially copyable elements that keeps up to N of them inside the object
// and moves to one heap block only beyond that, so most scripts and addresses cost no allocation.
// Used for CScript (N = 36), network address bytes (N = 16) and other short lists.
// Not thread-safe: like std::vector, concurrent const use is fine, any mutation needs exclusive access.
#ifndef ZELTAR_PREVECTOR_H
#define ZELTAR_PREVECTOR_H

#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

template <unsigned int N, typename T>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with byte copies");
    static_assert(N > 0);

public:
    using value_type = T;
    using size_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

private:
#pragma pack(push, 1)
    union direct_or_indirect {
        unsigned char direct[sizeof(T) * N];
        struct {
            unsigned char* indirect;
            uint32_t capacity;
        } indirect_contents;
    };
#pragma pack(pop)
    // The pointer overlay sits at offset 0, so this alignment keeps it aligned despite the packing.
    alignas(unsigned char*) direct_or_indirect _union = {};
    // At most N: inline with that many elements. Above N: on the heap with _size - (N + 1) elements.
    size_type _size = 0;

    bool is_direct() const { return _size <= N; }
    T* direct_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.direct) + pos; }
    const T* direct_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.direct) + pos; }
    T* indirect_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.indirect_contents.indirect) + pos; }
    const T* indirect_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.indirect_contents.indirect) + pos; }
    T* item_ptr(difference_type pos) { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }
    const T* item_ptr(difference_type pos) const { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }

    // The one place that moves storage; growing callers only ever ask for more than capacity().
    void change_capacity(size_type new_capacity)
    {
        if (new_capacity <= N) {
            if (!is_direct()) {
                unsigned char* indirect = _union.indirect_contents.indirect;
                std::memcpy(_union.direct, indirect, size() * sizeof(T));
                std::free(indirect);
                _size -= N + 1;
            }
            return;
        }
        if (!is_direct()) {
            _union.indirect_contents.indirect = static_cast<unsigned char*>(
                std::realloc(_union.indirect_contents.indirect, sizeof(T) * size_t{new_capacity}));
            Assert(_union.indirect_contents.indirect);
            _union.indirect_contents.capacity = new_capacity;
        } else {
            unsigned char* new_indirect = static_cast<unsigned char*>(std::malloc(sizeof(T) * size_t{new_capacity}));
            Assert(new_indirect);
            std::memcpy(new_indirect, _union.direct, size() * sizeof(T));
            _union.indirect_contents.indirect = new_indirect;
            _union.indirect_contents.capacity = new_capacity;
            _size += N + 1;
        }
    }

    // Room for at least `needed` elements when an insert runs out: grows by half again.
    void grow_for_insert(size_type needed)
    {
        if (needed > capacity()) change_capacity(needed + (needed >> 1));
    }

    // memmove: assign() may be handed a range of this vector itself.
    template <typename InputIt>
    void fill_from(T* dst, InputIt first, InputIt last)
    {
        if constexpr (std::contiguous_iterator<InputIt>) {
            if (first != last) std::memmove(static_cast<void*>(dst), std::to_address(first), (last - first) * sizeof(T));
        } else {
            for (; first != last; ++first, ++dst) new (static_cast<void*>(dst)) T(*first);
        }
    }

    void free_heap()
    {
        if (!is_direct()) std::free(_union.indirect_contents.indirect);
    }

public:
    prevector() noexcept = default;

    explicit prevector(size_type n) { resize(n); }

    prevector(size_type n, const T& value) { assign(n, value); }

    template <typename InputIt, typename = std::enable_if_t<!std::is_integral_v<InputIt>>>
    prevector(InputIt first, InputIt last) { assign(first, last); }

    prevector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }

    prevector(const prevector& other)
    {
        const size_type n = other.size();
        if (n > N) change_capacity(n);
        std::memcpy(item_ptr(0), other.item_ptr(0), n * sizeof(T));
        _size += n;
    }

    prevector(prevector&& other) noexcept : _union(other._union), _size(other._size)
    {
        other._size = 0;
    }

    ~prevector() { free_heap(); }

    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }

    prevector& operator=(prevector&& other) noexcept
    {
        if (&other == this) return *this;
        free_heap();
        _union = other._union;
        _size = other._size;
        other._size = 0;
        return *this;
    }

    size_type size() const { return is_direct() ? _size : _size - N - 1; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return is_direct() ? N : _union.indirect_contents.capacity; }

    T* data() { return item_ptr(0); }
    const T* data() const { return item_ptr(0); }
    iterator begin() { return item_ptr(0); }
    const_iterator begin() const { return item_ptr(0); }
    iterator end() { return item_ptr(size()); }
    const_iterator end() const { return item_ptr(size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }
    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }

    /** Heap bytes held by this vector (0 while inline), for memory accounting. */
    size_t allocated_memory() const { return is_direct() ? 0 : sizeof(T) * size_t{_union.indirect_contents.capacity}; }

    void reserve(size_type new_capacity)
    {
        if (new_capacity > capacity()) change_capacity(new_capacity);
    }

    void shrink_to_fit() { change_capacity(size()); }

    /** Shrinking keeps the storage; growing past capacity() gets exactly n with zeroed new elements. */
    void resize(size_type n)
    {
        const size_type cur = size();
        if (cur == n) return;
        if (cur > n) {
            _size -= cur - n;
            return;
        }
        if (n > capacity()) change_capacity(n);
        // GCC 12 cannot see that a grown vector lives on the heap and reports the inline buffer's
        // bounds here; the capacity check above makes the write safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
        std::memset(static_cast<void*>(item_ptr(cur)), 0, (n - cur) * sizeof(T));
#pragma GCC diagnostic pop
        _size += n - cur;
    }

    /** Empties the vector and returns heap storage to the inline buffer. */
    void clear()
    {
        free_heap();
        _size = 0;
    }

    /** Keeps the current storage; grows to exactly the new count when that exceeds capacity(). */
    template <typename InputIt>
    void assign(InputIt first, InputIt last)
    {
        const auto n = static_cast<size_type>(std::distance(first, last));
        _size -= size();
        if (n > capacity()) change_capacity(n);
        _size += n;
        fill_from(item_ptr(0), first, last);
    }

    void assign(size_type n, const T& value)
    {
        _size -= size();
        if (n > capacity()) change_capacity(n);
        _size += n;
        std::fill_n(item_ptr(0), n, value);
    }

    iterator insert(iterator pos, const T& value)
    {
        const difference_type p = pos - begin();
        const T copy = value; // value may live inside this vector
        grow_for_insert(size() + 1);
        T* at = item_ptr(p);
        std::memmove(static_cast<void*>(at + 1), at, (size() - p) * sizeof(T));
        *at = copy;
        ++_size;
        return at;
    }

    void insert(iterator pos, size_type count, const T& value)
    {
        const difference_type p = pos - begin();
        const T copy = value;
        grow_for_insert(size() + count);
        T* at = item_ptr(p);
        std::memmove(static_cast<void*>(at + count), at, (size() - p) * sizeof(T));
        _size += count;
        std::fill_n(at, count, copy);
    }

    template <typename InputIt, typename = std::enable_if_t<!std::is_integral_v<InputIt>>>
    void insert(iterator pos, InputIt first, InputIt last)
    {
        const difference_type p = pos - begin();
        const auto count = static_cast<size_type>(std::distance(first, last));
        if constexpr (std::contiguous_iterator<InputIt>) {
            // The source may alias this vector's own storage, which growing or shifting would change.
            const T* src{std::to_address(first)};
            if (count > 0 && src < data() + size() && src + count > data()) {
                const prevector copy(first, last);
                insert(begin() + p, copy.begin(), copy.end());
                return;
            }
        }
        grow_for_insert(size() + count);
        T* at = item_ptr(p);
        std::memmove(static_cast<void*>(at + count), at, (size() - p) * sizeof(T));
        _size += count;
        fill_from(at, first, last);
    }

    void push_back(const T& value) { emplace_back(value); }

    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        const size_type n = size();
        if (n == capacity()) {
            const T copy(std::forward<Args>(args)...); // an argument may point into this vector
            grow_for_insert(n + 1);
            T* at = item_ptr(n);
            *at = copy;
            ++_size;
            return *at;
        }
        T* at = item_ptr(n);
        new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
        ++_size;
        return *at;
    }

    void pop_back() { --_size; }

    iterator erase(iterator pos) { return erase(pos, pos + 1); }

    /** Keeps the storage, like shrinking with resize(). */
    iterator erase(iterator first, iterator last)
    {
        const difference_type count = last - first;
        std::memmove(static_cast<void*>(first), last, (end() - last) * sizeof(T));
        _size -= static_cast<size_type>(count);
        return first;
    }

    void swap(prevector& other) noexcept
    {
        std::swap(_union, other._union);
        std::swap(_size, other._size);
    }

    friend bool operator==(const prevector& a, const prevector& b)
    {
        const size_type n = a.size();
        if (n != b.size()) return false;
        if constexpr (sizeof(T) == 1) {
            return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
        } else {
            return std::equal(a.begin(), a.end(), b.begin());
        }
    }

    /** Orders by length first, then by element values from the front. */
    friend bool operator<(const prevector& a, const prevector& b)
    {
        if (a.size() != b.size()) return a.size() < b.size();
        if constexpr (sizeof(T) == 1 && !std::is_signed_v<T>) {
            return a.size() != 0 && std::memcmp(a.data(), b.data(), a.size()) < 0;
        } else {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        }
    }
    friend bool operator>(const prevector& a, const prevector& b) { return b < a; }
    friend bool operator<=(const prevector& a, const prevector& b) { return !(b < a); }
    friend bool operator>=(const prevector& a, const prevector& b) { return !(a < b); }
};

#endif // ZELTAR_PREVECTOR_H
