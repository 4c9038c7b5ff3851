#include <tinyformat.h>

#include <util/translation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <clocale>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using tinyformat::FormatToString;

namespace {

// A plain enumeration with a text form of its own, like the block-file kinds.
enum FileKind : int32_t { KIND_NORMAL = 0, KIND_ASSUMED = 1 };
// Known values print as words. An unknown one puts the stream into a failed state instead of
// printing a number.
std::ostream& operator<<(std::ostream& out, FileKind kind)
{
    if (kind == KIND_NORMAL) return out << "normal";
    if (kind == KIND_ASSUMED) return out << "assumed";
    out.setstate(std::ios::failbit);
    return out;
}

// A record whose text form is itself built by the formatter.
struct Cursor {
    int file_num;
    int undo_height;
};
// Starts a second formatting run while the outer one is in progress, so the two must not disturb
// each other's state.
std::ostream& operator<<(std::ostream& out, const Cursor& c)
{
    return out << FormatToString("Cursor(file_num=%d, undo_height=%d)", c.file_num, c.undo_height);
}

// A scoped enumeration without an output operator; the formatter has to show its number.
enum class Flags : uint64_t { NONE = 0, WITNESS = 8 };
// A plain enumeration without a text form: a number, even where the stream could promote it.
enum PlainFlags : uint64_t { PLAIN_BIG = (1ULL << 32) + 2 };

struct Case {
    const char* fmt;
    std::string got;
    std::string want;
};
// Passes the literal straight to FormatToString and keeps a copy for the failure message.
// __VA_OPT__ adds the comma only if there are arguments, so "100%%" works alone. An argument with
// commas in braces needs parentheses around it, as in (Cursor{3, 7}).
#define CASE(want, fmt, ...) Case{fmt, FormatToString(fmt __VA_OPT__(, ) __VA_ARGS__), want}

void ExpectAll(const std::vector<Case>& cases)
{
    // The texts were already formatted while the table was built, so this merely compares them.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format: " << c.fmt;
}

/** Formats a run-time format text into a stream; returns the error text (or "") and what was written. */
template <typename... Args>
std::pair<std::string, std::string> TryFormat(const char* fmt, const Args&... args)
{
    std::ostringstream out;
    try {
        tinyformat::FormatToStream(out, fmt, args...);
    } catch (const tinyformat::format_error& e) {
        // Output written before the error is kept: "%d %d" with the single argument 5 returns the
        // error together with "5 ".
        return {e.what(), out.str()};
    }
    return {"", out.str()};
}

TEST(FormatToString, FlagsWidthAndPrecision)
{
    // Some rows differ from what one might expect. Left alignment beats zero padding, so "%-05d"
    // gives "5    ". For integers the precision is a minimum number of digits: "%.3d" turns 5 into
    // 005. For "%s" it cuts the finished text of any type, so 12345 becomes 12. The space flag
    // replaces plus signs even in text: "a+b" becomes "a b". A negative width from an argument
    // means left alignment, and a negative precision counts as none given. Length modifiers such
    // as "ll" have no effect.
    ExpectAll({
        CASE("100%", "100%%"),
        CASE("abc", "abc"),
        CASE("   42", "%5d", 42),
        CASE("42   |", "%-5d|", 42),
        CASE("-0042", "%05d", -42),
        CASE("5    ", "%-05d", 5),
        CASE("000ab", "%05s", "ab"),
        CASE("abcdef", "%3s", "abcdef"),
        CASE("+5", "%+d", 5),
        CASE(" 5", "% d", 5),
        CASE("-5", "% d", -5),
        CASE("    5", "% 5d", 5),
        CASE("a b", "% s", "a+b"),
        CASE("005", "%.3d", 5),
        CASE("-05", "%.3d", -5),
        CASE("+005", "%+.3d", 5),
        CASE("     5", "%6.3d", 5),
        CASE("0", "%.0d", 0),
        CASE("abc", "%.3s", "abcdef"),
        CASE("abc", "%5.3s", std::string{"abcdef"}),
        CASE("", "%.0s", "abc"),
        CASE("", "%.s", "abc"),
        CASE("12", "%.2s", 12345),
        CASE("1", "%.4s", true),
        CASE("true", "%s", true),
        CASE("1", "%d", true),
        CASE("  false", "%7s", false),
        CASE(std::string(1, '\x01'), "%c", true),
        CASE("   42", "%*d", 5, 42),
        CASE("42   ", "%*d", -5, 42),
        CASE("3.14", "%.*f", 2, 3.14159),
        CASE("3.141590", "%.*f", -1, 3.14159),
        CASE("5", "%ld", 5),
        CASE("5", "%lld", 5),
        CASE("5", "%hhd", 5),
        CASE("5", "%zu", 5),
        CASE("5", "%jd", 5),
        CASE("5", "%k", 5),
    });
}

TEST(FormatToString, TypeDecidesHowTheValueIsRead)
{
    const char* null_text{nullptr};
    // The explicit length of 3 keeps the zero byte and the "b" after it. A std::string is written
    // in full, while the same characters passed as a plain literal end at the zero byte.
    const std::string with_nul{"a\0b", 3};
    // The conversion letter mostly sets the style, while the argument's type determines the value:
    // "%d" prints "abc" or 1.5 unchanged, and "%u" leaves -5 negative. "%c" converts to a single
    // character, so 321 gives 321 - 256 = 65, an "A", and 65.9 is cut to 65. In hexadecimal, a
    // char of -1 widens to ffffffff, but a uint8_t of 255 stays ff. PLAIN_BIG prints in full as
    // 4294967298; used as a width, its low 32 bits count, which is 2.
    ExpectAll({
        CASE("42", "%s", 42),
        CASE("abc", "%d", "abc"),
        CASE("A", "%c", 65),
        CASE("A", "%c", 321),
        CASE("abc", "%c", "abc"),
        CASE("65", "%d", 'A'),
        CASE("A", "%s", uint8_t{65}),
        CASE("ffffffff", "%x", static_cast<char>(-1)),
        CASE("ff", "%x", uint8_t{255}),
        CASE("-5", "%u", int32_t{-5}),
        CASE("ffffffff", "%x", int32_t{-1}),
        CASE("ffffffffffffffff", "%x", int64_t{-1}),
        CASE("FF", "%X", 255),
        CASE("0xff", "%#x", 255),
        CASE("0XFF", "%#X", 255),
        CASE("10", "%o", 8),
        CASE("010", "%#o", 8),
        CASE("ff", "%p", 255),
        CASE("65535", "%d", uint16_t{65535}),
        CASE("1.500000", "%f", 1.5),
        CASE("3.14", "%.2f", 3.14159),
        CASE("  3.1", "%5.1f", 3.14159),
        CASE("1.5", "%g", 1.5),
        CASE("1.5", "%s", 1.5),
        CASE("1.5", "%d", 1.5),
        CASE("5", "%f", 5),
        CASE("1.5", "%x", 1.5),
        CASE("A", "%c", 65.9),
        CASE("x", "x%sy", null_text),
        CASE(with_nul, "%s", with_nul),
        CASE("a", "%s", "a\0b"),
        CASE("normal/assumed/assumed", "%s/%s/%d", KIND_NORMAL, KIND_ASSUMED, KIND_ASSUMED),
        CASE(std::string(1, '\x01'), "%c", KIND_ASSUMED),
        CASE("Cursor(file_num=3, undo_height=7)", "%s", (Cursor{3, 7})),
        CASE("8 8", "%d %s", Flags::WITNESS, Flags::WITNESS),
        CASE("4294967298| 7", "%d|%*d", PLAIN_BIG, PLAIN_BIG, 7),
        CASE("   ok", "%*s", KIND_ASSUMED + 4, "ok"),
    });
}

TEST(FormatToString, AtomicsShowTheirValue)
{
    const std::atomic<int32_t> a{-7};
    const std::atomic<uint64_t> b{UINT64_MAX};
    // The atomic also serves as a width: -7 left-aligns the 1 in seven columns, so six spaces
    // follow it.
    EXPECT_EQ(FormatToString("%d %x %*d", a, b, a, 1), "-7 ffffffffffffffff 1      ");
}

TEST(FormatToString, PositionalArguments)
{
    // Positions count from 1 and may repeat or come in any order. Once a position is used, unused
    // arguments are no longer an error: "%1$s" accepts two. A width or precision can name its
    // position as well, so "%1$*2$d" prints argument 1 with argument 2 as the width.
    ExpectAll({
        CASE("b a", "%2$s %1$s", "a", "b"),
        CASE("a a", "%1$s %1$s", "a"),
        CASE("a", "%1$s", "a", "b"),
        CASE("a a", "%s %1$s", "a", "b"),
        CASE("   42", "%1$*2$d", 42, 5),
        CASE("3.14", "%2$.*1$f", 2, 3.14159),
    });
}

TEST(FormatToString, QuotedPathDoublesEscapeAndDelimiter)
{
    const std::string path{"a&b\"c"};
    // The custom escape character is doubled and also placed before the delimiter: a&b"c becomes
    // "a&&b&"c", including the outer quotes.
    EXPECT_EQ(FormatToString("%s", std::quoted(path, '"', '&')), "\"a&&b&\"c\"");
    // The width applies to the quoted text as a whole. It is 6 characters long, so a width of 8
    // puts two spaces before the opening quote.
    EXPECT_EQ(FormatToString("[%8s]", std::quoted(std::string{"a&b"}, '"', '&')), "[  \"a&&b\"]");
}

TEST(FormatToString, PointerIsShownAsAddress)
{
    int x{0};
    const int* p{&x};
    // The address differs from run to run, so the expected text comes from a plain stream.
    std::ostringstream expected;
    expected << static_cast<const void*>(p);
    EXPECT_EQ(FormatToString("%s", p), expected.str());
    EXPECT_EQ(FormatToString("%p", p), expected.str());
    // Precision cuts an address like any other text, and a pointer is refused as a width even
    // though it prints like a number.
    EXPECT_EQ(FormatToString("%.3s", p), expected.str().substr(0, 3));
    EXPECT_EQ(TryFormat("%*d", p, 1).first, "tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
}

// No exception tells the caller about the null: it simply gets the text up to that point, here
// "x", while "y" and the 5 are lost.
TEST(FormatToString, NullTextWritesNothingAndEndsTheOutput)
{
    const char* null_text{nullptr};
    // Truncated or not, nothing is read through the null pointer and nothing after it is written.
    EXPECT_EQ(FormatToString("x%.3sy%d", null_text, 5), "x");
    EXPECT_EQ(FormatToString("x%sy%d", null_text, 5), "x");
}

TEST(FormatToString, NumbersIgnoreTheProcessLocale)
{
    // Setting the global locale returns the one before it, which is kept so that each way out of
    // this test can restore it.
    const std::locale previous{std::locale::global(std::locale::classic())};
    try {
        // Constructing a locale by name throws if the system does not have it. That is a reason to
        // skip the test and not a failure.
        std::locale::global(std::locale{"de_DE.UTF-8"});
    } catch (const std::runtime_error&) {
        std::locale::global(previous);
        GTEST_SKIP() << "no de_DE.UTF-8 locale";
    }
    // Under the German locale a stream would write "1,50" and "1.234.567"; the nested call
    // (the record's own text form) formats on a stream of its own.
    const std::string got{FormatToString("%.2f %d %s", 1.5, 1234567, (Cursor{1234, 5}))};
    // Restored before the comparison, so only the formatting itself runs under the German locale.
    std::locale::global(previous);
    EXPECT_EQ(got, "1.50 1234567 Cursor(file_num=1234, undo_height=5)");
}

TEST(FormatArgsToStream, ErrorTextsAtTheirTrigger)
{
    const std::string not_enough{"tinyformat: Not enough conversion specifiers in format string"};
    const std::string too_many{"tinyformat: Too many conversion specifiers in format string"};
    const std::string unterminated{"tinyformat: Conversion spec incorrectly terminated by end of string"};
    const std::string percent_n{"tinyformat: %n conversion spec not supported"};
    const std::string position{"tinyformat: Positional argument out of range"};
    const std::string mixed{"tinyformat: Non-positional argument used after a positional one"};
    const std::string star{"tinyformat: Not enough arguments to read variable width or precision"};
    const std::string not_int{"tinyformat: Cannot convert from argument type to integer for use as variable width or precision"};
    const std::string number{"tinyformat: Width or precision out of range"};
    // `written` is the output expected before the error. It shows how far the engine got, as it
    // formats from left to right without checking the whole text first.
    struct ErrorCase {
        const char* fmt;
        std::pair<std::string, std::string> got;
        std::string error;
        std::string written;
    };
    // With "%*d" and one argument, the star uses up the 5 and the value is what is missing, so the
    // error is "too many specifiers"; without arguments the width itself cannot be read. A
    // position too large for an int counts as out of range like "%3$s" does, not as a bad width.
    // 2147483648 is INT_MAX + 1. INT_MIN as a width is refused too, since its positive counterpart
    // does not fit into an int.
    const ErrorCase cases[]{
        {"%d", TryFormat("%d", 5, 6), not_enough, "5"},
        {"%d %d", TryFormat("%d %d", 5), too_many, "5 "},
        {"%d", TryFormat("%d"), too_many, ""},
        {"%*d", TryFormat("%*d", 5), too_many, ""},
        {"abc%", TryFormat("abc%"), unterminated, "abc"},
        {"%5", TryFormat("%5", 1), unterminated, ""},
        {"%l", TryFormat("%l", 1), unterminated, ""},
        {"%1$", TryFormat("%1$", 1), unterminated, ""},
        {"%n", TryFormat("%n", 1), percent_n, ""},
        {"%0$s", TryFormat("%0$s", "a"), position, ""},
        {"%3$s", TryFormat("%3$s", "a", "b"), position, ""},
        {"%1$*3$d", TryFormat("%1$*3$d", 1, 2), position, ""},
        {"%1$s %s", TryFormat("%1$s %s", "a", "b"), mixed, "a "},
        {"%1$*d", TryFormat("%1$*d", 1, 2), mixed, ""},
        {"%*d", TryFormat("%*d"), star, ""},
        {"%*d", TryFormat("%*d", "x", 42), not_int, ""},
        {"%.*f", TryFormat("%.*f", std::string{"x"}, 1.0), not_int, ""},
        // The first problem from the left wins; extra arguments are noticed only at the end.
        {"%n %0$s", TryFormat("%n %0$s", 1), percent_n, ""},
        {"%0$s %n", TryFormat("%0$s %n", 1), position, ""},
        {"%d %n", TryFormat("%d %n"), too_many, ""},
        {"%d %n", TryFormat("%d %n", 1, 2), percent_n, "1 "},
        // Numbers beyond int are refused rather than wrapped.
        {"%99999999999d", TryFormat("%99999999999d", 1), number, ""},
        {"%.99999999999f", TryFormat("%.99999999999f", 1.0), number, ""},
        {"%2147483648s", TryFormat("%2147483648s", "a"), number, ""},
        {"%*d", TryFormat("%*d", INT_MIN, 1), number, ""},
        {"%99999999999$s", TryFormat("%99999999999$s", "a"), position, ""},
        {"%1$*99999999999$d", TryFormat("%1$*99999999999$d", 1), position, ""},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(c.got.first, c.error) << "format: " << c.fmt;
        EXPECT_EQ(c.got.second, c.written) << "format: " << c.fmt;
    }
}

// Widths and precisions are bounded, because the standard library pads and converts numbers in
// stack buffers of that size: far beyond the bound a thread's stack would overflow.
TEST(FormatArgsToStream, BoundsWidthAndPrecisionInEveryThread)
{
    const std::string number{"tinyformat: Width or precision out of range"};
    // The table is built inside the lambda, so the formatting takes place on the stack of
    // whichever thread calls it.
    const auto run_table{[&] {
        struct BoundCase {
            const char* fmt;
            std::pair<std::string, std::string> got;
            size_t length; // 0: the bound's error instead
        };
        // The bound is 1,000,000 itself, for literal numbers and for those taken from arguments,
        // and it applies to the magnitude: -1,000,000 is still allowed as a left-aligned width.
        // "%.1000000f" gives 1,000,002 characters, because "1." comes before the decimals. 1e300
        // does not fit into an int and must be rejected rather than converted.
        const BoundCase cases[]{
            {"%1000000d", TryFormat("%1000000d", 1), 1'000'000},
            {"%1000001d", TryFormat("%1000001d", 1), 0},
            {"%20000000d", TryFormat("%20000000d", 1), 0},
            {"%.1000000d", TryFormat("%.1000000d", 1), 1'000'000},
            {"%.1000001d", TryFormat("%.1000001d", 1), 0},
            {"%.20000000d", TryFormat("%.20000000d", 1), 0},
            {"%.1000000f", TryFormat("%.1000000f", 1.5), 1'000'002},
            {"%*d 1000000", TryFormat("%*d", 1'000'000, 1), 1'000'000},
            {"%*d -1000000", TryFormat("%*d", -1'000'000, 1), 1'000'000},
            {"%*d 1000001", TryFormat("%*d", 1'000'001, 1), 0},
            {"%*d -1000001", TryFormat("%*d", -1'000'001, 1), 0},
            {"%*d 9000000", TryFormat("%*d", 9'000'000, 1), 0},
            {"%*d 1e300", TryFormat("%*d", 1e300, 1), 0},
            {"%.*d 1000001", TryFormat("%.*d", 1'000'001, 1), 0},
            {"%1$*2$d 1000001", TryFormat("%1$*2$d", 1, 1'000'001), 0},
        };
        for (const BoundCase& c : cases) {
            // An expected length of 0 also demands empty output, so a refused number must not
            // leave partial padding behind.
            EXPECT_EQ(c.got.first, c.length == 0 ? number : "") << "format: " << c.fmt;
            EXPECT_EQ(c.got.second.size(), c.length) << "format: " << c.fmt;
        }
    }};
    run_table();
    // Runs the same table on a second thread, whose stack may be smaller than the main one. The
    // join also keeps `number` alive, which the lambda uses by reference.
    std::thread worker{run_table};
    worker.join();
}

TEST(FormatArgsToStream, RestoresStreamStateAfterSuccess)
{
    std::ostringstream out;
    // Settings that would visibly change the result if they leaked into the formatting: 42 would
    // appear in hexadecimal with a prefix and asterisks.
    out << std::hex << std::setw(8) << std::setfill('*') << std::showbase << std::setprecision(3);
    tinyformat::FormatToStream(out, "%-5d|%+.2f|%s", 42, 1.0, true);
    EXPECT_EQ(out.str(), "42   |+1.00|true");
    // A standard output operation resets the width to 0, so the 8 can be there only because it was
    // saved and put back.
    EXPECT_EQ(out.width(), 8);
    EXPECT_EQ(out.fill(), '*');
    EXPECT_EQ(out.precision(), 3);
    // Left alignment, plus sign and word form for bool were needed by the specifiers and must be
    // gone again; the caller's own two flags remain.
    EXPECT_EQ(out.flags() & (std::ios::basefield | std::ios::showbase | std::ios::showpos | std::ios::boolalpha | std::ios::left),
              std::ios::hex | std::ios::showbase);
    // Proves the restored state in use: 0xff has four characters, and the width of 8 adds four
    // asterisks in front.
    out << 255;
    EXPECT_EQ(out.str(), "42   |+1.00|true****0xff");
}

TEST(FormatArgsToStream, LeavesFailingSpecStateOnThrow)
{
    std::ostringstream out;
    // The flag and the width are applied to the stream before the unsupported letter is reached.
    // The exception then skips the restoring, so a caller that catches it finds width 9 and left
    // alignment still set.
    const char* fmt{"%d%-9n"};
    EXPECT_THROW(tinyformat::FormatToStream(out, fmt, 1, 2), tinyformat::format_error);
    EXPECT_EQ(out.str(), "1");
    EXPECT_EQ(out.width(), 9);
    EXPECT_TRUE(out.flags() & std::ios::left);
}

// The build-time check of format literals must agree with the engine on every text.
TEST(ConstevalFormatString, BuildTimeCheckAgreesWithEngine)
{
    // FindFormatError returns null if the text suits the number of arguments, otherwise the error
    // text. Using it in static_assert shows that it can run during compilation.
    static_assert(util::detail::FindFormatError("%d %s", 2) == nullptr);
    static_assert(util::detail::FindFormatError("%d", 2) != nullptr);
    static_assert(util::detail::FindFormatError("%.1000000d", 1) == nullptr);
    static_assert(util::detail::FindFormatError("%.1000001d", 1) != nullptr);
    const char* const formats[]{
        "", "abc", "100%%", "%", "%%%", "%d", "%d %d", "%s %s %s", "%5", "%l", "%1$", "%n", "%-05d", "%+ d",
        "%0$s", "%1$s", "%2$s %1$s", "%3$s", "%1$s %s", "%s %1$s", "%1$*2$d", "%1$*d", "%1$*3$d", "%*d",
        "%*.*f", "%.*f", "%.f", "%005d", "%00d", "%hhlld", "%d %n", "%99999999999d", "%.99999999999d",
        "%99999999999$d", "%1$*99999999999$d", "%2$*1$d %1$d", "%1$.*2$s|%2$d", "%1000000d", "%1000001d",
        "%.1000000d", "%.1000001d", "%-1000001d", "%1$1000001d",
    };
    // Small integers are valid as value, width and precision alike. Errors can then arise only
    // from the text and the argument count, which is what the build-time check gets to see.
    const int values[]{1, 2, 3, 4};
    const tinyformat::ArgDescriptor args[]{
        tinyformat::MakeArgDescriptor(values[0]), tinyformat::MakeArgDescriptor(values[1]),
        tinyformat::MakeArgDescriptor(values[2]), tinyformat::MakeArgDescriptor(values[3])};
    for (const char* fmt : formats) {
        // The engine gets the same four descriptors but is told to use just the first `count`, so
        // each text is tried with too few, enough and too many arguments where that is possible.
        for (int count = 0; count <= 4; ++count) {
            std::string engine_error;
            try {
                tinyformat::FormatArgsToString(fmt, args, count);
            } catch (const tinyformat::format_error& e) {
                engine_error = e.what();
            }
            const char* check_error{util::detail::FindFormatError(fmt, count)};
            // Compares the messages and not merely whether both fail, so the two must also agree
            // on which problem comes first.
            EXPECT_EQ(engine_error, check_error ? check_error : "") << "format: " << fmt << " count " << count;
        }
    }
}

// Format objects receive the address of this hook, not its content, so a change takes effect on
// those already built. The tests set it back to null before they end, since some hooks refer to
// local variables.
TranslateFn g_test_hook;

TEST(FormatBilingual, WithoutHookBothTextsAreEqual)
{
    // Plain text without a hook has no translation, so the result carries the same text twice.
    const bilingual_str s{tinyformat::FormatBilingual("Loaded %d blocks from %s", 12, "disk")};
    EXPECT_EQ(s.original, "Loaded 12 blocks from disk");
    EXPECT_EQ(s.translated, s.original);
}

TEST(FormatBilingual, ArgumentsGiveTheirOwnHalf)
{
    int calls{0};
    g_test_hook = [&](const char* text) {
        ++calls;
        return std::string{text} == "Error: %s (%d)" ? std::string{"Fehler: %s (%d)"} : std::string{text};
    };
    const bilingual_str reason{"disk full", "Platte voll"};
    // The original text is built from the original format and the first half of `reason`, the
    // translated text from the translated format and the second half. The number 28 goes into
    // both.
    const bilingual_str s{tinyformat::FormatBilingual({"Error: %s (%d)", &g_test_hook}, reason, 28)};
    EXPECT_EQ(s.original, "Error: disk full (28)");
    EXPECT_EQ(s.translated, "Fehler: Platte voll (28)");
    // The hook is asked once, for the format; `reason` already brings its translation along.
    EXPECT_EQ(calls, 1);
    g_test_hook = nullptr;
}

TEST(FormatBilingual, TranslationWithFewerSpecifiersFails)
{
    g_test_hook = [](const char*) { return std::string{"nur %s"}; };
    try {
        // The original is fine with two arguments, but its translation uses one, so the error
        // arises at run time, where the build-time check cannot help.
        tinyformat::FormatBilingual({"%s and %s", &g_test_hook}, "a", "b");
        ADD_FAILURE() << "no exception";
    } catch (const tinyformat::format_error& e) {
        EXPECT_STREQ(e.what(), "tinyformat: Not enough conversion specifiers in format string");
    }
    g_test_hook = nullptr;
}

TEST(FormatBilingual, FailingUntranslatedFormatNeverAsksHook)
{
    int calls{0};
    g_test_hook = [&](const char* text) {
        ++calls;
        return std::string{text};
    };
    // Only the argument's type makes this fail, so it passes the build-time check.
    EXPECT_THROW(tinyformat::FormatBilingual({"%*s", &g_test_hook}, std::string{"w"}, std::string{"x"}), tinyformat::format_error);
    // The original text is formatted first, and its failure ends the call before a translation is
    // requested.
    EXPECT_EQ(calls, 0);
    g_test_hook = nullptr;
}

TEST(FormatBilingual, TranslatableLiteralShowsItsTranslation)
{
    g_test_hook = [](const char*) { return std::string{"Hallo"}; };
    const util::TranslatableLiteral hello{"Hello", &g_test_hook};
    // Precision cuts the translated text: "%.2s" leaves "Ha" from "Hallo", not "He" from the
    // original.
    EXPECT_EQ(FormatToString("[%s|%.2s]", hello, hello), "[Hallo|Ha]");
    EXPECT_EQ(TryFormat("%*s", hello, "x").first, "tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
    g_test_hook = nullptr;
    // The literal was built while the hook was set; with the hook now empty, the same object shows
    // its original text.
    EXPECT_EQ(FormatToString("%s", hello), "Hello");
}

} // namespace
