// Shows that a block-file read runs without cs_main: the file is swapped for a pipe that holds the
// read until its writer closes, and cs_main is tried meanwhile. For tests on one thread of their own.
#ifndef ZELTAR_TEST_UTIL_PIPED_BLOCK_FILE_H
#define ZELTAR_TEST_UTIL_PIPED_BLOCK_FILE_H

#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

/**
 * Runs read on a thread of its own while the file is an empty pipe; true when cs_main was free while
 * the read waited. The read then sees no bytes. The file is put back afterwards.
 */
inline bool MainLockFreeWhileReading(const fs::path& file, const std::function<void()>& read)
{
    const fs::path aside{fs::PathFromUtf8String(fs::PathToUtf8String(file) + ".aside")};
    fs::rename(file, aside);
    if (::mkfifo(file.c_str(), 0600) != 0) {
        fs::rename(aside, file);
        ADD_FAILURE() << "mkfifo failed";
        return false;
    }
    std::thread reader{read};
    int writer{-1};
    // Opening the writing end without waiting succeeds once the reader has opened the file.
    while ((writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) std::this_thread::yield();
    const bool main_lock_free{cs_main.try_lock()};
    if (main_lock_free) cs_main.unlock();
    ::close(writer);
    reader.join();
    fs::remove(file);
    fs::rename(aside, file);
    return main_lock_free;
}

#endif // ZELTAR_TEST_UTIL_PIPED_BLOCK_FILE_H
