// JSON from a test's own text. Test-only.
#ifndef ZELTAR_TEST_UTIL_JSON_TEXT_H
#define ZELTAR_TEST_UTIL_JSON_TEXT_H

#include <univalue.h>

#include <gtest/gtest.h>

#include <string>

/** JSON from text; a test's own literal that does not parse fails the test. */
inline UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.Read(text)) << text;
    return value;
}

#endif // ZELTAR_TEST_UTIL_JSON_TEXT_H
