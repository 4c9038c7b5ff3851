/*
 * Turns a printf-style format text and type-erased arguments into text on a std::ostream.
 * FormatArgsToStream walks the format and writes literal runs unchanged; at each conversion
 * ParseConversionSpec loads flags, width, precision and fill into the stream and settles the
 * argument index, then the argument's own render function writes under that state. The stream
 * therefore carries the settings from parser to renderer, and only the truncation limit and the
 * conversion text travel beside it. FormatArgsToString runs the same engine on a stream kept per
 * thread and handed out by a lease. A format that does not fit its arguments throws format_error,
 * possibly after part of the text was written.
 */
#include <tinyformat.h>

#include <util/check.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <ostream>
#include <sstream>

namespace tinyformat {

// Defined out of line so that the class has one home for its virtual function table.
format_error::~format_error() = default;

namespace {

// The texts are shared with the build-time check of format literals.
using util::detail::FormatProblem;
using util::detail::FormatProblemText;
constexpr const char* ERR_NOT_ENOUGH_SPECS{FormatProblemText(FormatProblem::NOT_ENOUGH_SPECIFIERS)};
constexpr const char* ERR_TOO_MANY_SPECS{FormatProblemText(FormatProblem::TOO_MANY_SPECIFIERS)};
constexpr const char* ERR_UNTERMINATED{FormatProblemText(FormatProblem::UNTERMINATED)};
constexpr const char* ERR_PERCENT_N{FormatProblemText(FormatProblem::PERCENT_N)};
constexpr const char* ERR_POSITION_RANGE{FormatProblemText(FormatProblem::POSITION_OUT_OF_RANGE)};
constexpr const char* ERR_MIXED{FormatProblemText(FormatProblem::POSITIONAL_MIXED)};
constexpr const char* ERR_STAR_ARGS{FormatProblemText(FormatProblem::NO_ARGUMENT_FOR_STAR)};
// A huge width or precision would make the standard library pad or convert on the stack beyond its end.
constexpr const char* ERR_NUMBER_RANGE{FormatProblemText(FormatProblem::NUMBER_OUT_OF_RANGE)};
// Depends on an argument's type and not on the format text, so it has no FormatProblem entry.
constexpr const char* ERR_NOT_INT{"tinyformat: Cannot convert from argument type to integer for use as variable width or precision"};

/** A stream in the state every new stream starts in, independent of the process locale. */
class PlainStringStream : public std::ostringstream
{
public:
    PlainStringStream() { imbue(std::locale::classic()); }
};

// spec_end points one past the conversion letter, as ParseConversionSpec returns it: for "%5.2f"
// it points just after the 'f'.
char ConversionLetter(const char* spec_end) { return spec_end[-1]; }

/** Default text of a value, at most truncate_to characters, written without padding. */
void RenderTruncatedWith(std::ostream& out, detail::WriteFn write, const void* value, int truncate_to)
{
    // The value goes through a stream with default settings, so hex, '+' or boolalpha set on out
    // do not reach a truncated text: 12345 under "%.3s" gives "123". The unformatted write below
    // also ignores out's width.
    PlainStringStream tmp;
    write(tmp, value);
    const std::string text{std::move(tmp).str()};
    out.write(text.data(), std::min<std::streamsize>(truncate_to, static_cast<std::streamsize>(text.size())));
}

template <typename T>
void RenderTruncated(std::ostream& out, const T& value, int truncate_to)
{
    // The lambda captures nothing, so it converts to a plain WriteFn; the type T survives only in
    // the cast inside it.
    RenderTruncatedWith(out, [](std::ostream& tmp, const void* v) { tmp << *static_cast<const T*>(v); }, &value, truncate_to);
}

// Integers and floats: the general rule with the type's own 'c' conversion.
template <typename T>
void RenderNumber(std::ostream& out, const char* spec_end, int truncate_to, const T& value)
{
    if (ConversionLetter(spec_end) == 'c') {
        if constexpr (std::is_floating_point_v<T>) {
            // Truncated toward zero, low 8 bits; a value beyond 64 bits has no defined low bits.
            const T whole{std::trunc(value)};
            // Both comparisons are strict because INT64_MAX rounds up to 2^63 in float and double,
            // a value the cast could not hold. NaN fails both and gives code 0. Example: 321.9
            // becomes 321, whose low 8 bits are 65, so 'A' is written.
            const bool fits{whole > T(INT64_MIN) && whole < T(INT64_MAX)};
            out << static_cast<char>(fits ? static_cast<int64_t>(whole) : 0);
        } else {
            out << static_cast<char>(value);
        }
    } else if (truncate_to >= 0) {
        RenderTruncated(out, value, truncate_to);
    } else {
        out << value;
    }
}

template <typename T>
int NumberToInt(const T& value)
{
    // Casting a floating value outside int's range is undefined, so it is clamped first and NaN
    // becomes 0; 3.9 gives 3. Integers skip this and are simply converted, so an unsigned
    // 4294967295 arrives as -1.
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(value)) return 0;
        if (value <= T(INT32_MIN)) return INT32_MIN;
        if (value >= T(INT32_MAX)) return INT32_MAX;
    }
    return static_cast<int>(value);
}

template <typename T>
void RenderCharacter(std::ostream& out, const char* spec_end, const T& value)
{
    // Under an integer letter a character shows its code, so 'A' gives 65 with 'd' and 41 with
    // 'x'. Any other letter writes the character itself. No truncation limit is passed in, so
    // "%.0s" still writes it.
    switch (ConversionLetter(spec_end)) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        out << static_cast<int>(value);
        break;
    default:
        out << static_cast<char>(value);
    }
}

void RenderText(std::ostream& out, const char* spec_end, int truncate_to, const char* text)
{
    if (ConversionLetter(spec_end) == 'p') {
        // Without the cast operator<< would print the characters instead of the address.
        out << static_cast<const void*>(text);
    } else if (truncate_to >= 0 && text != nullptr) {
        // strnlen looks at no more than truncate_to bytes, so with a precision the text may lack a
        // terminating NUL: "%.3s" reads three bytes at most.
        out.write(text, static_cast<std::streamsize>(::strnlen(text, static_cast<size_t>(truncate_to))));
    } else {
        // A null text writes nothing and fails the stream, truncated or not.
        out << text;
    }
}

void RenderString(std::ostream& out, int truncate_to, std::string_view text)
{
    if (truncate_to >= 0) {
        // The length comes from the view, so embedded NUL characters are written too.
        out.write(text.data(), std::min<std::streamsize>(truncate_to, static_cast<std::streamsize>(text.size())));
    } else {
        out << text;
    }
}

using util::detail::MAX_FORMAT_WIDTH;

/** Width or precision digits at pos; at most MAX_FORMAT_WIDTH. */
int ReadNumber(const char*& pos)
{
    // The limit is tested while the number is still 64 bits wide, before narrowing to int could
    // change it.
    const int64_t value{util::detail::ReadFormatNumber(pos)};
    if (value > MAX_FORMAT_WIDTH) throw format_error{ERR_NUMBER_RANGE};
    return static_cast<int>(value);
}

// Checks only the descriptor's pointers. The caller must already have shown that index lies in [0,
// count).
const ArgDescriptor& CheckedArg(const ArgDescriptor* args, int index)
{
    const ArgDescriptor& arg{args[index]};
    Assert(arg.m_value && arg.m_formatImpl && arg.m_toIntImpl);
    return arg;
}

// Reads digits or a '*' at c and reports whether either was there; otherwise value and c stay
// untouched. A '*' takes the next argument and advances arg_index, so "%*.*f" with 8, 3, 2.5 reads
// width 8 and precision 3 and leaves the index on 2.5. In positional mode the star names its
// argument, as in "%2$*1$d", and arg_index does not move. A starred value may be negative; the
// caller gives that its meaning.
bool ReadWidthOrPrecision(int& value, const char*& c, bool positional, const ArgDescriptor* args, int& arg_index, int count)
{
    if (util::detail::IsFormatDigit(*c)) {
        value = ReadNumber(c);
        return true;
    }
    if (*c != '*') return false;
    ++c;
    value = 0;
    if (positional) {
        // Saturated, so a position beyond int is simply out of range.
        const int64_t pos{util::detail::ReadFormatNumber(c)};
        if (*c != '$') throw format_error{ERR_MIXED};
        if (pos < 1 || pos > count) throw format_error{ERR_POSITION_RANGE};
        value = CheckedArg(args, static_cast<int>(pos - 1)).m_toIntImpl(args[pos - 1].m_value);
        ++c;
    } else {
        if (arg_index >= count) throw format_error{ERR_STAR_ARGS};
        value = CheckedArg(args, arg_index).m_toIntImpl(args[arg_index].m_value);
        ++arg_index;
    }
    return true;
}

// Configures out for one conversion and returns the position just past its letter. On return
// arg_index names the value to render, after any '*' arguments were taken; it can equal count,
// which the caller must check. Length modifiers such as 'l' or 'h' are skipped, since the
// descriptor already knows the argument's type.
const char* ParseConversionSpec(std::ostream& out, bool& positional, bool& space_for_positive, int& truncate_to,
                                const char* spec_begin, const ArgDescriptor* args, int& arg_index, int count)
{
    Assert(*spec_begin == '%');
    const char* c{spec_begin + 1};
    // Every conversion starts from the same state. Flags of the previous one are still set, and so
    // may be its width, because unformatted writes do not use it up.
    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::showbase |
               std::ios::boolalpha | std::ios::showpoint | std::ios::showpos | std::ios::uppercase);
    bool width_set{false};
    bool precision_set{false};
    // Room for the sign when an integer precision is turned into a width further down.
    int width_extra{0};
    bool read_flags{true};
    // A leading number may be a position, a zero flag or a width, and only what follows tells.
    // "%2$s" selects index 1, "%05d" means zero fill with width 5, and "%0-5d" reads as 0, so flag
    // parsing goes on at the '-'.
    if (util::detail::IsFormatDigit(*c)) {
        const bool leading_zero{*c == '0'};
        const int64_t n{util::detail::ReadFormatNumber(c)};
        if (*c == '$') {
            if (n < 1 || n > count) throw format_error{ERR_POSITION_RANGE};
            arg_index = static_cast<int>(n - 1);
            ++c;
            positional = true;
        } else if (positional) {
            // Once one conversion has used a position, a later one without a position is refused,
            // because arg_index no longer counts arguments in order.
            throw format_error{ERR_MIXED};
        } else {
            if (n > MAX_FORMAT_WIDTH) throw format_error{ERR_NUMBER_RANGE};
            if (leading_zero) {
                out.fill('0');
                out.setf(std::ios::internal, std::ios::adjustfield);
            }
            // A non-zero width ends the flags, so both the flag loop and the '*' width are
            // skipped.
            if (n != 0) {
                out.width(static_cast<std::streamsize>(n));
                width_set = true;
                read_flags = false;
            }
        }
    } else if (positional) {
        throw format_error{ERR_MIXED};
    }
    if (read_flags) {
        for (;; ++c) {
            if (*c == '#') {
                out.setf(std::ios::showbase | std::ios::showpoint);
            } else if (*c == '0') {
                // '-' wins over '0' in either order: here a later '0' is ignored, and below a
                // later '-' puts the space fill back.
                if (!(out.flags() & std::ios::left)) {
                    out.fill('0');
                    out.setf(std::ios::internal, std::ios::adjustfield);
                }
            } else if (*c == '-') {
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
            } else if (*c == ' ') {
                // '+' likewise wins over a space, whichever comes first.
                if (!(out.flags() & std::ios::showpos)) space_for_positive = true;
            } else if (*c == '+') {
                out.setf(std::ios::showpos);
                space_for_positive = false;
                width_extra = 1;
            } else {
                break;
            }
        }
        int width{0};
        if (ReadWidthOrPrecision(width, c, positional, args, arg_index, count)) {
            // Bounded before negating: the most negative int has no positive counterpart.
            if (width < -MAX_FORMAT_WIDTH || width > MAX_FORMAT_WIDTH) throw format_error{ERR_NUMBER_RANGE};
            // A negative '*' width means left alignment: -6 acts like "%-6d".
            if (width < 0) {
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                width = -width;
            }
            out.width(width);
            width_set = true;
        }
    }
    if (*c == '.') {
        ++c;
        int precision{0};
        // The result is ignored on purpose: a '.' with nothing after it leaves precision at 0, so
        // "%.f" prints no decimals.
        ReadWidthOrPrecision(precision, c, positional, args, arg_index, count);
        if (precision > MAX_FORMAT_WIDTH) throw format_error{ERR_NUMBER_RANGE};
        // A negative '*' precision counts as none given, which keeps the default of 6.
        if (precision >= 0) {
            out.precision(precision);
            precision_set = true;
        }
    }
    while (*c == 'h' || *c == 'l' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;
    bool integer_conversion{false};
    switch (*c) {
    case 'u': case 'd': case 'i':
        out.setf(std::ios::dec, std::ios::basefield);
        integer_conversion = true;
        break;
    case 'o':
        out.setf(std::ios::oct, std::ios::basefield);
        integer_conversion = true;
        break;
    case 'X':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'x': case 'p':
        out.setf(std::ios::hex, std::ios::basefield);
        integer_conversion = true;
        break;
    case 'E':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'e':
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'F':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'f':
        out.setf(std::ios::fixed, std::ios::floatfield);
        break;
    case 'G':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'g':
        out.setf(std::ios::dec, std::ios::basefield);
        // With neither fixed nor scientific set, the stream uses its general notation, which is
        // what 'g' asks for.
        out.flags(out.flags() & ~std::ios::floatfield);
        break;
    case 'A':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'a':
        // Both bits together select hexadecimal floating-point output.
        out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
        break;
    case 'c':
        break;
    case 's':
        // Only for 's' does a precision limit the length of the text. For the other letters
        // truncate_to keeps the caller's -1, meaning no limit.
        if (precision_set) truncate_to = static_cast<int>(out.precision());
        out.setf(std::ios::boolalpha);
        break;
    case 'n':
        throw format_error{ERR_PERCENT_N};
    case '\0':
        throw format_error{ERR_UNTERMINATED};
    // Other letters add no settings. The base was cleared above, so an integer prints in decimal.
    default:
        break;
    }
    // For integers the precision is a minimum digit count, imitated by a zero-filled width: 42
    // under "%.5d" gives "00042", and 5 under "%+.3d" gets width 3 + 1 and gives "+005". When a
    // width was given, that width stands and the precision has no effect.
    if (integer_conversion && precision_set && !width_set) {
        out.width(out.precision() + width_extra);
        out.setf(std::ios::internal, std::ios::adjustfield);
        out.fill('0');
    }
    return c + 1;
}

} // namespace

// positional and arg_index live across the whole format, while the truncation limit and the space
// flag start anew for each conversion.
void FormatArgsToStream(std::ostream& out, const char* fmt, const ArgDescriptor* args, int count)
{
    const std::streamsize saved_width{out.width()};
    const std::streamsize saved_precision{out.precision()};
    const std::ios::fmtflags saved_flags{out.flags()};
    const char saved_fill{out.fill()};
    bool positional{false};
    int arg_index{0};
    const char* c{fmt};
    const char* literal{fmt};
    while (true) {
        // Each run of literal text goes out in one write.
        while (*c != '\0' && *c != '%') ++c;
        out.write(literal, c - literal);
        if (*c == '\0') break;
        if (c[1] == '%') {
            // "%%": the second '%' opens the next literal run.
            literal = c + 1;
            c += 2;
            continue;
        }
        bool space_for_positive{false};
        int truncate_to{-1};
        const char* spec_begin{c};
        c = ParseConversionSpec(out, positional, space_for_positive, truncate_to, spec_begin, args, arg_index, count);
        // Also catches a '*' that used up the last argument: "%*d" with one argument leaves
        // arg_index at 1 and nothing to print.
        if (arg_index >= count) throw format_error{ERR_TOO_MANY_SPECS};
        const ArgDescriptor& arg{CheckedArg(args, arg_index)};
        if (!space_for_positive) {
            arg.m_formatImpl(out, spec_begin, c, truncate_to, arg.m_value);
        } else {
            // No stream flag puts a space before non-negative numbers: render with '+', then swap it.
            PlainStringStream tmp;
            // Width and fill are copied so that padding happens around the '+': 42 under "% 5d"
            // becomes "  +42" and then "   42", still five columns.
            tmp.flags(out.flags());
            tmp.width(out.width());
            tmp.precision(out.precision());
            tmp.fill(out.fill());
            tmp.setf(std::ios::showpos);
            arg.m_formatImpl(tmp, spec_begin, c, truncate_to, arg.m_value);
            std::string text{std::move(tmp).str()};
            std::replace(text.begin(), text.end(), '+', ' ');
            out << text;
        }
        // A positional conversion sets arg_index itself, so advancing it would serve nothing.
        if (!positional) ++arg_index;
        literal = c;
    }
    // Positional formats may repeat or leave out arguments, so leftovers count as an error only in
    // sequential ones.
    if (!positional && arg_index < count) throw format_error{ERR_NOT_ENOUGH_SPECS};
    out.width(saved_width);
    out.precision(saved_precision);
    out.flags(saved_flags);
    out.fill(saved_fill);
}

namespace {
// Making a string stream costs more than formatting a log line, so each thread keeps one. A render
// function may itself format (a record's text form), so a nested call makes a fresh stream, and so
// does a call made after the thread's copy is gone (a destructor that formats at exit).
thread_local bool g_thread_stream_busy{false};
thread_local bool g_thread_stream_gone{false}; // trivially destructible: readable until the thread ends

// The destructor reports through a separate flag because a member of the destroyed object could no
// longer be read.
struct ThreadStream {
    PlainStringStream stream;
    ~ThreadStream() { g_thread_stream_gone = true; }
};
thread_local ThreadStream g_thread_stream;

// Kept while the thread lives; a larger buffer is released after use.
constexpr size_t MAX_KEPT_BUFFER{64 * 1024};

// Marks the thread's stream as taken for the lifetime of a scope, so the mark is also cleared when
// formatting throws. A nested lease finds the mark set, holds null and leaves the mark alone when
// it ends, so the outer call keeps its stream.
class ThreadStreamLease
{
public:
    // Both flags are tested before g_thread_stream is touched, so a destroyed stream is never
    // accessed.
    ThreadStreamLease() : m_stream{g_thread_stream_busy || g_thread_stream_gone ? nullptr : &g_thread_stream.stream}
    {
        if (!m_stream) return;
        g_thread_stream_busy = true;
        // Back to the state of a new stream: no text, no error, default settings. Assigning the
        // empty text keeps the buffer's capacity.
        static const std::string empty;
        m_stream->str(empty);
        // A null text leaves the stream failed, and without this call every later message of the
        // thread would come out empty. The settings below need resetting too, since a format_error
        // leaves those of the failing conversion in place.
        m_stream->clear();
        m_stream->flags(std::ios::dec | std::ios::skipws);
        m_stream->width(0);
        m_stream->precision(6);
        m_stream->fill(' ');
    }
    ~ThreadStreamLease()
    {
        if (m_stream) g_thread_stream_busy = false;
    }
    // A copy would clear the busy mark while the first lease is still in use.
    ThreadStreamLease(const ThreadStreamLease&) = delete;
    ThreadStreamLease& operator=(const ThreadStreamLease&) = delete;
    // Null means the caller has to bring its own stream.
    PlainStringStream* Stream() const { return m_stream; }

private:
    PlainStringStream* const m_stream;
};
} // namespace

std::string FormatArgsToString(const char* fmt, const ArgDescriptor* args, int count)
{
    // Held until the function returns, so the text is copied out before another call can reset the
    // stream.
    ThreadStreamLease lease;
    PlainStringStream* const out{lease.Stream()};
    if (!out) {
        PlainStringStream fresh;
        FormatArgsToStream(fresh, fmt, args, count);
        return std::move(fresh).str();
    }
    FormatArgsToStream(*out, fmt, args, count);
    // Called on an lvalue, str() copies the text and leaves the buffer with the stream for the
    // next call.
    std::string text{out->str()};
    if (text.size() > MAX_KEPT_BUFFER) out->str(std::string{});
    return text;
}

namespace detail {

// 'c' and 'p' apply only when the type offers the matching conversion, that is, when the function
// pointer is not null. Otherwise they fall through and the value's ordinary text is written, cut
// to truncate_to if a limit is set.
void RenderStreamable(std::ostream& out, const char* spec_end, int truncate_to, const void* value,
                      WriteFn write, ToCharFn to_char, ToPointerFn to_pointer)
{
    const char letter{ConversionLetter(spec_end)};
    if (letter == 'c' && to_char) {
        out << to_char(value);
    } else if (letter == 'p' && to_pointer) {
        out << to_pointer(value);
    } else if (truncate_to >= 0) {
        RenderTruncatedWith(out, write, value, truncate_to);
    } else {
        write(out, value);
    }
}

void RenderCharArray(std::ostream& out, const char*, const char* spec_end, int truncate_to, const void* value)
{
    // Here value is the address of the first character itself, whereas the const char* renderer
    // below gets the address of a pointer and dereferences it first.
    RenderText(out, spec_end, truncate_to, static_cast<const char*>(value));
}

void RenderPointer(std::ostream& out, const char*, int truncate_to, const void* pointer)
{
    // The pointer is held as const void*, so operator<< prints an address whatever it points to.
    if (truncate_to >= 0) {
        RenderTruncated(out, pointer, truncate_to);
    } else {
        out << pointer;
    }
}

void ThrowNotConvertibleToInt() { throw format_error{ERR_NOT_INT}; }

// Stands in as the to-integer function of character arrays, so using one for a '*' throws instead
// of misreading its bytes.
int NoIntValue(const void*) { ThrowNotConvertibleToInt(); }

} // namespace detail

// Booleans: "true"/"false" under 's' (boolalpha), "1"/"0" when truncated, code 0 or 1 under 'c'.
template <>
void RenderValue<bool>(std::ostream& out, const char*, const char* spec_end, int truncate_to, const void* value)
{
    RenderNumber(out, spec_end, truncate_to, *static_cast<const bool*>(value));
}
template <>
int ValueToInt<bool>(const void* value) { return *static_cast<const bool*>(value) ? 1 : 0; }

// Generates both functions for one character type. The truncation parameter is left unnamed
// because a single character is never cut.
#define ZELTAR_RENDER_CHARACTER(T)                                                                       \
    template <>                                                                                          \
    void RenderValue<T>(std::ostream& out, const char*, const char* spec_end, int, const void* value)    \
    {                                                                                                    \
        RenderCharacter(out, spec_end, *static_cast<const T*>(value));                                   \
    }                                                                                                    \
    template <>                                                                                          \
    int ValueToInt<T>(const void* value) { return static_cast<int>(*static_cast<const T*>(value)); }
ZELTAR_RENDER_CHARACTER(char)
ZELTAR_RENDER_CHARACTER(signed char)
ZELTAR_RENDER_CHARACTER(unsigned char)
#undef ZELTAR_RENDER_CHARACTER

#define ZELTAR_RENDER_NUMBER(T)                                                                                      \
    template <>                                                                                                      \
    void RenderValue<T>(std::ostream& out, const char*, const char* spec_end, int truncate_to, const void* value)    \
    {                                                                                                                \
        RenderNumber(out, spec_end, truncate_to, *static_cast<const T*>(value));                                     \
    }                                                                                                                \
    template <>                                                                                                      \
    int ValueToInt<T>(const void* value) { return NumberToInt(*static_cast<const T*>(value)); }
ZELTAR_RENDER_NUMBER(short)
ZELTAR_RENDER_NUMBER(unsigned short)
ZELTAR_RENDER_NUMBER(int)
ZELTAR_RENDER_NUMBER(unsigned int)
ZELTAR_RENDER_NUMBER(long)
ZELTAR_RENDER_NUMBER(unsigned long)
ZELTAR_RENDER_NUMBER(long long)
ZELTAR_RENDER_NUMBER(unsigned long long)
ZELTAR_RENDER_NUMBER(float)
ZELTAR_RENDER_NUMBER(double)
ZELTAR_RENDER_NUMBER(long double)
#undef ZELTAR_RENDER_NUMBER

template <>
void RenderValue<const char*>(std::ostream& out, const char*, const char* spec_end, int truncate_to, const void* value)
{
    RenderText(out, spec_end, truncate_to, *static_cast<const char* const*>(value));
}
template <>
int ValueToInt<const char*>(const void*) { detail::ThrowNotConvertibleToInt(); }

// Template specializations match exact types only. Without this one a char* would take the primary
// template's pointer branch and print as an address instead of text.
template <>
void RenderValue<char*>(std::ostream& out, const char*, const char* spec_end, int truncate_to, const void* value)
{
    RenderText(out, spec_end, truncate_to, *static_cast<char* const*>(value));
}
template <>
int ValueToInt<char*>(const void*) { detail::ThrowNotConvertibleToInt(); }

// The conversion letter is not consulted, so a string prints as text under 'd' or 'x' as well.
template <>
void RenderValue<std::string>(std::ostream& out, const char*, const char*, int truncate_to, const void* value)
{
    RenderString(out, truncate_to, *static_cast<const std::string*>(value));
}
template <>
int ValueToInt<std::string>(const void*) { detail::ThrowNotConvertibleToInt(); }

// Written by length, so the view needs no terminating NUL.
template <>
void RenderValue<std::string_view>(std::ostream& out, const char*, const char*, int truncate_to, const void* value)
{
    RenderString(out, truncate_to, *static_cast<const std::string_view*>(value));
}
template <>
int ValueToInt<std::string_view>(const void*) { detail::ThrowNotConvertibleToInt(); }

} // namespace tinyformat
