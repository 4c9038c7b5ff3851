// Points HOME at a fresh temporary directory for as long as the object lives, so the default data
// directory ($HOME/.zeltar) of the code under test is empty and the user's own is never read.
// Changes the process environment: one at a time, from the test's thread.
#ifndef ZELTAR_TEST_UTIL_TEMPORARY_HOME_H
#define ZELTAR_TEST_UTIL_TEMPORARY_HOME_H

#include <test/util/file_helpers.h>
#include <util/fs.h>

#include <cstdlib>
#include <optional>
#include <string>

class TemporaryHome
{
public:
    TemporaryHome()
    {
        if (const char* home{std::getenv("HOME")}) m_old_home = home;
        ::setenv("HOME", fs::PathToUtf8String(m_home.path()).c_str(), 1);
    }
    ~TemporaryHome()
    {
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const fs::path& path() const { return m_home.path(); }

private:
    TempDir m_home;
    std::optional<std::string> m_old_home;
};

#endif // ZELTAR_TEST_UTIL_TEMPORARY_HOME_H
