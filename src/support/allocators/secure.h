// Allocator for containers and owners of secrets: memory comes from the global locked pool and is
// wiped before it goes back. Stateless, so any instance may free what another allocated; safe on
// any thread (the pool has its own lock). One allocation holds at most LockedPool::ARENA_SIZE bytes.
#ifndef ZELTAR_SUPPORT_ALLOCATORS_SECURE_H
#define ZELTAR_SUPPORT_ALLOCATORS_SECURE_H

#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept
    {
    }

    /** Not zeroed; throws std::bad_alloc when the pool cannot serve n elements. */
    T* allocate(std::size_t n)
    {
        // A wrapped product could turn a huge request into a small block.
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc{};
        T* const allocation{static_cast<T*>(GlobalLockedPool().Alloc(n * sizeof(T)))};
        if (allocation == nullptr) throw std::bad_alloc{};
        return allocation;
    }

    void deallocate(T* p, std::size_t n)
    {
        if (p == nullptr) return;
        WipeMemory(p, n * sizeof(T));
        GlobalLockedPool().Free(p);
    }

    template <typename U>
    bool operator==(const secure_allocator<U>&) const noexcept
    {
        return true;
    }
};

/** Destroys the object, then wipes its bytes and returns them to the pool. */
template <typename T>
struct SecureUniqueDeleter {
    void operator()(T* t) noexcept
    {
        std::destroy_at(t);
        secure_allocator<T>().deallocate(t, 1);
    }
};

/** Sole owner of one object in locked memory, such as a secret key's bytes. */
template <typename T>
using secure_unique_ptr = std::unique_ptr<T, SecureUniqueDeleter<T>>;

/** One object in locked memory, value-initialised (byte arrays are zero); std::bad_alloc when the pool has no room. */
template <typename T, typename... Args>
secure_unique_ptr<T> make_secure_unique(Args&&... args)
{
    T* const p{secure_allocator<T>().allocate(1)};
    try {
        new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        secure_allocator<T>().deallocate(p, 1);
        throw;
    }
    return secure_unique_ptr<T>(p);
}

/** A string in locked memory, wiped when released (passphrases). */
using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

#endif // ZELTAR_SUPPORT_ALLOCATORS_SECURE_H
