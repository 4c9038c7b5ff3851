// Test helper: the message of the runtime error a call raises, or "no exception", so tests can
// compare exact failure texts in one expression. Test-only.
#ifndef ZELTAR_TEST_UTIL_ERROR_TEXT_H
#define ZELTAR_TEST_UTIL_ERROR_TEXT_H

#include <ios>
#include <stdexcept>
#include <string>

template <typename F>
std::string ErrorText(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

/** The message of the stream failure a call raises, or "" when it raises none. */
template <typename F>
std::string StreamFailureText(F&& f)
{
    try {
        f();
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

#endif // ZELTAR_TEST_UTIL_ERROR_TEXT_H
