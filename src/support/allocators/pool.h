// A chunked pool for the many small, same-sized nodes of node-based containers (the coins cache map):
// blocks up to a size bound come from large chunks and return to one free list per size class, so
// filling and clearing millions of nodes makes no heap call per node. Not thread-safe: a resource and
// every allocator over it belong to one container and its owner. Destroying the resource frees every
// chunk at once; blocks still handed out become invalid then.
#ifndef ZELTAR_SUPPORT_ALLOCATORS_POOL_H
#define ZELTAR_SUPPORT_ALLOCATORS_POOL_H

#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

/**
 * Hands out blocks of at most MAX_BLOCK_SIZE_BYTES with alignment up to ALIGN_BYTES from chunks of
 * one fixed size; anything larger or more aligned goes to the aligned heap. Sizes are rounded up to
 * a multiple of the element alignment, and each multiple has its own free list.
 */
template <std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES>
class PoolResource final
{
    /** A free block; it lives in the block itself, so a block must hold one. */
    struct ListNode {
        ListNode* m_next;
        explicit ListNode(ListNode* next) : m_next(next) {}
    };

    static_assert(ALIGN_BYTES > 0 && (ALIGN_BYTES & (ALIGN_BYTES - 1)) == 0, "alignment must be a power of two");

    /** Every block, and so every size class, is a multiple of this and aligned to it. */
    static constexpr std::size_t ELEM_ALIGN_BYTES = std::max(alignof(ListNode), ALIGN_BYTES);
    static_assert(ELEM_ALIGN_BYTES >= sizeof(ListNode), "a free block must hold its list link");
    static_assert(MAX_BLOCK_SIZE_BYTES > 0);

    static constexpr std::size_t NUM_CLASSES = (MAX_BLOCK_SIZE_BYTES + ELEM_ALIGN_BYTES - 1) / ELEM_ALIGN_BYTES + 1;

    const std::size_t m_chunk_size_bytes;
    std::vector<std::byte*> m_allocated_chunks;
    /** Index n holds free blocks of n * ELEM_ALIGN_BYTES bytes; index 0 stays empty. */
    std::array<ListNode*, NUM_CLASSES> m_free_lists{};
    std::byte* m_available_memory_it{nullptr};
    std::byte* m_available_memory_end{nullptr};

    /** Size class of a request; a zero-byte request still gets a distinct block. */
    static constexpr std::size_t SizeClass(std::size_t bytes)
    {
        return (std::max<std::size_t>(bytes, 1) + ELEM_ALIGN_BYTES - 1) / ELEM_ALIGN_BYTES;
    }

    static constexpr bool IsFreeListUsable(std::size_t bytes, std::size_t alignment)
    {
        return alignment <= ELEM_ALIGN_BYTES && bytes <= MAX_BLOCK_SIZE_BYTES;
    }

    void PushFree(void* block, std::size_t size_class)
    {
        m_free_lists[size_class] = new (block) ListNode{m_free_lists[size_class]};
    }

    /** The unused tail of the current chunk goes onto its own class's list before a new chunk starts. */
    void AllocateChunk()
    {
        const auto remaining = static_cast<std::size_t>(m_available_memory_end - m_available_memory_it);
        if (remaining > 0) PushFree(m_available_memory_it, remaining / ELEM_ALIGN_BYTES);

        m_allocated_chunks.reserve(m_allocated_chunks.size() + 1);
        auto* chunk = static_cast<std::byte*>(::operator new(m_chunk_size_bytes, std::align_val_t{ELEM_ALIGN_BYTES}));
        m_allocated_chunks.push_back(chunk);
        m_available_memory_it = chunk;
        m_available_memory_end = chunk + m_chunk_size_bytes;
    }

public:
    /** The first chunk is taken at once. The chunk size must be a multiple of the element alignment and hold the largest block. */
    explicit PoolResource(std::size_t chunk_size_bytes) : m_chunk_size_bytes(chunk_size_bytes)
    {
        Assert(m_chunk_size_bytes % ELEM_ALIGN_BYTES == 0);
        Assert(m_chunk_size_bytes >= SizeClass(MAX_BLOCK_SIZE_BYTES) * ELEM_ALIGN_BYTES);
        AllocateChunk();
    }

    PoolResource(const PoolResource&) = delete;
    PoolResource& operator=(const PoolResource&) = delete;

    ~PoolResource()
    {
        for (std::byte* chunk : m_allocated_chunks) {
            ::operator delete(chunk, m_chunk_size_bytes, std::align_val_t{ELEM_ALIGN_BYTES});
        }
    }

    void* Allocate(std::size_t bytes, std::size_t alignment)
    {
        if (IsFreeListUsable(bytes, alignment)) {
            const std::size_t size_class = SizeClass(bytes);
            if (ListNode* node = m_free_lists[size_class]) {
                m_free_lists[size_class] = node->m_next;
                node->~ListNode();
                return node;
            }
            const std::size_t round_bytes = size_class * ELEM_ALIGN_BYTES;
            if (round_bytes > static_cast<std::size_t>(m_available_memory_end - m_available_memory_it)) AllocateChunk();
            return std::exchange(m_available_memory_it, m_available_memory_it + round_bytes);
        }
        return ::operator new(bytes, std::align_val_t{alignment});
    }

    /** bytes and alignment must be those of the matching Allocate. */
    void Deallocate(void* p, std::size_t bytes, std::size_t alignment) noexcept
    {
        if (IsFreeListUsable(bytes, alignment)) {
            PushFree(p, SizeClass(bytes));
        } else {
            ::operator delete(p, bytes, std::align_val_t{alignment});
        }
    }

    std::size_t NumAllocatedChunks() const { return m_allocated_chunks.size(); }
    std::size_t ChunkSizeBytes() const { return m_chunk_size_bytes; }
};

/** A standard allocator over a PoolResource; rebinds (map nodes, bucket arrays) share the resource. */
template <class T, std::size_t MAX_BLOCK_SIZE_BYTES, std::size_t ALIGN_BYTES = alignof(T)>
class PoolAllocator
{
public:
    using value_type = T;
    using ResourceType = PoolResource<MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;

    PoolAllocator(ResourceType* resource) noexcept : m_resource(resource) {}

    template <typename U>
    PoolAllocator(const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& other) noexcept : m_resource(other.resource())
    {
    }

    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>;
    };

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(m_resource->Allocate(n * sizeof(T), alignof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        m_resource->Deallocate(p, n * sizeof(T), alignof(T));
    }

    ResourceType* resource() const noexcept { return m_resource; }

    template <typename U>
    friend bool operator==(const PoolAllocator& a, const PoolAllocator<U, MAX_BLOCK_SIZE_BYTES, ALIGN_BYTES>& b) noexcept
    {
        return a.resource() == b.resource();
    }

private:
    ResourceType* m_resource;
};

#endif // ZELTAR_SUPPORT_ALLOCATORS_POOL_H
