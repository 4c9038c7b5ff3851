/*
 * Captures glibc's heap report through an in-memory stream and returns it as a string, or nothing
 * on failure.
 */
#include <compat/heap_report.h>

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

std::optional<std::string> HeapStateReport()
{
#if defined(__GLIBC__)
    char* buffer{nullptr};
    size_t size{0};
    FILE* stream{open_memstream(&buffer, &size)};
    if (stream == nullptr) return std::nullopt;
    // A failure is only noted here, since the stream must still be closed and its buffer freed.
    const int written{malloc_info(0, stream)};
    // The buffer and its size are valid only once the stream is closed.
    const int closed{std::fclose(stream)};
    if (written != 0 || closed != 0 || buffer == nullptr) {
        std::free(buffer);
        return std::nullopt;
    }
    std::string report{buffer, size};
    std::free(buffer);
    return report;
#else
    return std::nullopt;
#endif
}
