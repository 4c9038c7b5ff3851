// Faults put into block and undo file streams through FlatFileSeq's filter: a read held inside
// the file's open while cs_main is tried, a stream swapped for one with no bytes or for a device.
#ifndef ZELTAR_TEST_UTIL_HELD_BLOCK_FILE_H
#define ZELTAR_TEST_UTIL_HELD_BLOCK_FILE_H

#include <flatfile.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

/** Sets the filter of every FlatFileSeq for its lifetime. */
class ScopedOpenedFileFilter
{
public:
    explicit ScopedOpenedFileFilter(FlatFileSeq::OpenedFileFilter filter) { FlatFileSeq::SetOpenedFileFilter(std::move(filter)); }
    ~ScopedOpenedFileFilter() { FlatFileSeq::SetOpenedFileFilter({}); }
    ScopedOpenedFileFilter(const ScopedOpenedFileFilter&) = delete;
    ScopedOpenedFileFilter& operator=(const ScopedOpenedFileFilter&) = delete;
};

inline bool SameFile(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return a == b || fs::equivalent(a, b, ec);
}

/** Closes file and hands out instead a stream with no bytes. */
inline std::FILE* EmptyInstead(std::FILE* file)
{
    std::fclose(file);
    return std::tmpfile();
}

/** Closes file and hands out instead the device at device_path ("/dev/null", "/dev/full"), read and write. */
inline std::FILE* DeviceInstead(std::FILE* file, const char* device_path)
{
    std::fclose(file);
    return std::fopen(device_path, "rb+");
}

/**
 * Runs read on a thread of its own and holds it inside the open of file while cs_main is tried;
 * true when cs_main was free then. Every open of file during the read then sees no bytes.
 */
inline bool MainLockFreeWhileReading(const fs::path& file, const std::function<void()>& read)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool reading{false};
    bool released{false};
    ScopedOpenedFileFilter filter{[&](const fs::path& path, std::FILE* opened) {
        if (!SameFile(path, file)) return opened;
        std::unique_lock lock{mutex};
        reading = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return EmptyInstead(opened);
    }};
    std::thread reader{read};
    bool main_lock_free{false};
    {
        std::unique_lock lock{mutex};
        if (changed.wait_for(lock, std::chrono::minutes{2}, [&] { return reading; })) {
            main_lock_free = cs_main.try_lock();
            if (main_lock_free) cs_main.unlock();
        } else {
            ADD_FAILURE() << "the read never opened " << fs::PathToUtf8String(file);
        }
        released = true;
    }
    changed.notify_all();
    reader.join();
    return main_lock_free;
}

#endif // ZELTAR_TEST_UTIL_HELD_BLOCK_FILE_H
