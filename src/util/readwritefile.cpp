#include <util/readwritefile.h>

#include <util/fs_helpers.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

std::pair<bool, std::string> ReadFileContents(const fs::path& filename, size_t maxsize)
{
    FILE* file{fsbridge::fopen(filename, "rb")};
    if (file == nullptr) return {false, ""};
    std::string contents;
    std::array<char, 4096> buffer;
    while (contents.size() < maxsize) {
        const size_t want{std::min(buffer.size(), maxsize - contents.size())};
        const size_t got{std::fread(buffer.data(), 1, want, file)};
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

namespace {
bool WriteAll(int fd, const std::string& data)
{
    size_t written{0};
    while (written < data.size()) {
        const ssize_t n{::write(fd, data.data() + written, data.size() - written)};
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool WriteFileContents(const fs::path& filename, const std::string& data)
{
    // Never truncate the target in place: a crash would lose the key it holds. mkostemp
    // creates the temporary 0600, whatever the umask allows.
    std::string tmp_name{fs::PathToUtf8String(filename) + ".tmpXXXXXX"};
    const int fd{::mkostemp(tmp_name.data(), O_CLOEXEC)};
    if (fd == -1) return false;
    const fs::path tmp_path{std::filesystem::path{tmp_name}};
    bool ok{WriteAll(fd, data) && ::fsync(fd) == 0};
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = RenameReplacing(tmp_path, filename);
    if (!ok) {
        ::unlink(tmp_path.c_str());
        return false;
    }
    const fs::path parent{filename.parent_path()};
    CommitDirectory(parent.empty() ? fs::path{"."} : parent);
    return true;
}
