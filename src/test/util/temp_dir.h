// A fresh directory under the system's temporary folder for one test, removed with its
// contents when the object goes out of scope. Not shared between threads.
#ifndef ZELTAR_TEST_UTIL_TEMP_DIR_H
#define ZELTAR_TEST_UTIL_TEMP_DIR_H

#include <util/fs.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

class TempDir
{
public:
    TempDir()
    {
        std::string pattern{(std::filesystem::temp_directory_path() / "zeltar_test_XXXXXX").native()};
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        m_path = std::filesystem::path{pattern};
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

#endif // ZELTAR_TEST_UTIL_TEMP_DIR_H
