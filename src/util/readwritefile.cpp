/*
 * Reads regular files into memory up to a limit, and writes files with owner-only permissions
 * through MakeFileWithContents.
 */
#include <util/readwritefile.h>

#include <util/fs_helpers.h>

#include <algorithm>
#include <array>
#include <cstdio>

std::pair<bool, std::string> ReadFileContents(const fs::path& filename, FinalLink final_link, size_t maxsize)
{
    const auto opened{OpenForReading(filename, Readable::RegularFile, final_link)};
    if (!opened || *opened == nullptr) return {false, ""};
    FILE* file{*opened};
    std::string contents;
    std::array<char, 4096> buffer;
    // A file longer than maxsize is cut there and still counts as success: with 5000, the reads
    // ask for 4096 and then 904 bytes.
    while (contents.size() < maxsize) {
        const size_t want{std::min(buffer.size(), maxsize - contents.size())};
        const size_t got{std::fread(buffer.data(), 1, want, file)};
        // Tested before the short-read check below, which can then take a short read as the end of
        // the file.
        if (std::ferror(file)) {
            std::fclose(file);
            return {false, ""};
        }
        contents.append(buffer.data(), got);
        if (got < want) break;
    }
    std::fclose(file);
    return {true, std::move(contents)};
}

bool WriteFileContents(const fs::path& filename, const std::string& data)
{
    // Never truncate the target in place: a crash would lose the key it holds.
    return bool{MakeFileWithContents(filename, data, OWNER_ONLY_FILE_PERMS)};
}
