// The printf-style formatter behind every message, error text and log line: a format text plus
// typed arguments, each shown in its own type's way under the conversion's flags, width and precision.
// Stateless; any thread may format at once, each into its own stream. Arguments are read by
// reference for the duration of one call and never copied.
#ifndef ZELTAR_TINYFORMAT_H
#define ZELTAR_TINYFORMAT_H

#include <util/string.h>

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tinyformat {

/** Raised when a format text does not fit its arguments. */
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error{what} {}
    ~format_error() override;
};

/** Writes the value (last argument) for the conversion text [spec_begin, spec_end) under the stream's state. */
using RenderFn = void (*)(std::ostream& out, const char* spec_begin, const char* spec_end, int truncate_to, const void* value);
/** Gives the value as a '*' width or precision, or throws format_error. */
using ToIntFn = int (*)(const void* value);

/** One argument, type-erased by two plain function addresses. */
struct ArgDescriptor {
    const void* m_value;
    RenderFn m_formatImpl;
    ToIntFn m_toIntImpl;
};

/**
 * Writes fmt with args[0..count) into out. On success the stream's width, precision, flags and
 * fill are as they were; on format_error they are left as the failing specification set them and
 * what was written stays written.
 */
void FormatArgsToStream(std::ostream& out, const char* fmt, const ArgDescriptor* args, int count);

/** FormatArgsToStream into a private stream; returns its text. */
std::string FormatArgsToString(const char* fmt, const ArgDescriptor* args, int count);

/** Renderer of a type: the primary template handles enumerations, atomics, pointers and any type with operator<<. */
template <typename T>
void RenderValue(std::ostream& out, const char* spec_begin, const char* spec_end, int truncate_to, const void* value);
template <typename T>
int ValueToInt(const void* value);

// The built-in types are rendered out of line, so each call site only stores two addresses.
#define ZELTAR_TINYFORMAT_BUILTIN(T)                                                                 \
    template <>                                                                                      \
    void RenderValue<T>(std::ostream&, const char*, const char*, int, const void*);                  \
    template <>                                                                                      \
    int ValueToInt<T>(const void*);
ZELTAR_TINYFORMAT_BUILTIN(bool)
ZELTAR_TINYFORMAT_BUILTIN(char)
ZELTAR_TINYFORMAT_BUILTIN(signed char)
ZELTAR_TINYFORMAT_BUILTIN(unsigned char)
ZELTAR_TINYFORMAT_BUILTIN(short)
ZELTAR_TINYFORMAT_BUILTIN(unsigned short)
ZELTAR_TINYFORMAT_BUILTIN(int)
ZELTAR_TINYFORMAT_BUILTIN(unsigned int)
ZELTAR_TINYFORMAT_BUILTIN(long)
ZELTAR_TINYFORMAT_BUILTIN(unsigned long)
ZELTAR_TINYFORMAT_BUILTIN(long long)
ZELTAR_TINYFORMAT_BUILTIN(unsigned long long)
ZELTAR_TINYFORMAT_BUILTIN(float)
ZELTAR_TINYFORMAT_BUILTIN(double)
ZELTAR_TINYFORMAT_BUILTIN(long double)
ZELTAR_TINYFORMAT_BUILTIN(const char*)
ZELTAR_TINYFORMAT_BUILTIN(char*)
ZELTAR_TINYFORMAT_BUILTIN(std::string)
ZELTAR_TINYFORMAT_BUILTIN(std::string_view)
#undef ZELTAR_TINYFORMAT_BUILTIN

namespace detail {

using WriteFn = void (*)(std::ostream& out, const void* value);
using ToCharFn = char (*)(const void* value);
using ToPointerFn = const void* (*)(const void* value);

/** The general rendering rule for a type that writes itself with operator<<. */
void RenderStreamable(std::ostream& out, const char* spec_end, int truncate_to, const void* value,
                      WriteFn write, ToCharFn to_char, ToPointerFn to_pointer);
/** Renders a NUL-terminated text held in a character array (value points at its first character). */
void RenderCharArray(std::ostream& out, const char* spec_begin, const char* spec_end, int truncate_to, const void* value);
/** Renders an address: as a pointer with or without 'p'. */
void RenderPointer(std::ostream& out, const char* spec_end, int truncate_to, const void* pointer);
[[noreturn]] void ThrowNotConvertibleToInt();
int NoIntValue(const void*);

template <typename T>
concept LoadsIntegral = requires(const T& v) {
    { v.load() } -> std::integral;
};
namespace enum_probe {
// An exact-match stand-in that only a type's own operator<< (a non-template) outranks, so an
// enumeration without a text form of its own never counts as streamable through its integer
// promotion, whichever standard headers the including file has seen.
template <typename E>
    requires std::is_enum_v<E>
void operator<<(std::ostream&, E) = delete;
template <typename T>
concept HasOwnTextForm = requires(std::ostream& out, const T& v) { out << v; };
} // namespace enum_probe

template <typename T>
void WriteWithOperator(std::ostream& out, const void* value)
{
    out << *static_cast<const T*>(value);
}
template <typename T>
char ConvertToChar(const void* value)
{
    return static_cast<char>(*static_cast<const T*>(value));
}
template <typename T>
const void* ConvertToPointer(const void* value)
{
    return static_cast<const void*>(*static_cast<const T*>(value));
}

} // namespace detail

template <typename T>
void RenderValue(std::ostream& out, const char* spec_begin, const char* spec_end, int truncate_to, const void* value)
{
    const T& v{*static_cast<const T*>(value)};
    if constexpr (detail::LoadsIntegral<T>) {
        // Read once; the to-integer function reads again.
        const auto loaded{v.load()};
        RenderValue<std::remove_cv_t<decltype(loaded)>>(out, spec_begin, spec_end, truncate_to, &loaded);
    } else if constexpr (std::is_enum_v<T> && !detail::enum_probe::HasOwnTextForm<T>) {
        const std::underlying_type_t<T> number{static_cast<std::underlying_type_t<T>>(v)};
        RenderValue<std::underlying_type_t<T>>(out, spec_begin, spec_end, truncate_to, &number);
    } else if constexpr (std::is_pointer_v<T>) {
        detail::RenderPointer(out, spec_end, truncate_to, static_cast<const void*>(v));
    } else {
        detail::ToCharFn to_char{nullptr};
        detail::ToPointerFn to_pointer{nullptr};
        if constexpr (std::is_convertible_v<const T&, char>) to_char = &detail::ConvertToChar<T>;
        if constexpr (std::is_convertible_v<const T&, const void*>) to_pointer = &detail::ConvertToPointer<T>;
        detail::RenderStreamable(out, spec_end, truncate_to, value, &detail::WriteWithOperator<T>, to_char, to_pointer);
    }
}

template <typename T>
int ValueToInt(const void* value)
{
    const T& v{*static_cast<const T*>(value)};
    if constexpr (detail::LoadsIntegral<T>) {
        const auto loaded{v.load()};
        return ValueToInt<std::remove_cv_t<decltype(loaded)>>(&loaded);
    } else if constexpr (std::is_enum_v<T> && std::is_convertible_v<T, int>) {
        return static_cast<int>(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_convertible_v<const T&, int> && !std::is_pointer_v<T>) {
        return static_cast<int>(v);
    } else {
        detail::ThrowNotConvertibleToInt();
    }
}

/** Describes one argument; character arrays are NUL-terminated texts. */
template <typename T>
ArgDescriptor MakeArgDescriptor(const T& value)
{
    if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
        return {static_cast<const void*>(value), &detail::RenderCharArray, &detail::NoIntValue};
    } else {
        return {static_cast<const void*>(&value), &RenderValue<T>, &ValueToInt<T>};
    }
}

namespace detail {
template <typename P>
concept RuntimeFormatText = std::is_same_v<std::remove_cvref_t<P>, const char*> || std::is_same_v<std::remove_cvref_t<P>, char*>;
} // namespace detail

/** The formatted text; a format literal is checked against the argument count at build time. */
template <typename... Args>
std::string FormatToString(util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return FormatArgsToString(fmt.fmt, nullptr, 0);
    } else {
        const ArgDescriptor descriptors[]{MakeArgDescriptor(args)...};
        return FormatArgsToString(fmt.fmt, descriptors, sizeof...(Args));
    }
}

/** The same for a format text that exists only at run time (a translation): checked only by the engine. */
template <detail::RuntimeFormatText Fmt, typename... Args>
std::string FormatToString(Fmt&& fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return FormatArgsToString(fmt, nullptr, 0);
    } else {
        const ArgDescriptor descriptors[]{MakeArgDescriptor(args)...};
        return FormatArgsToString(fmt, descriptors, sizeof...(Args));
    }
}

/** Writes the formatted text into a stream the caller holds (a console stream, for example). */
template <typename... Args>
void FormatToStream(std::ostream& out, util::ConstevalFormatString<sizeof...(Args)> fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        FormatArgsToStream(out, fmt.fmt, nullptr, 0);
    } else {
        const ArgDescriptor descriptors[]{MakeArgDescriptor(args)...};
        FormatArgsToStream(out, fmt.fmt, descriptors, sizeof...(Args));
    }
}

template <detail::RuntimeFormatText Fmt, typename... Args>
void FormatToStream(std::ostream& out, Fmt&& fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        FormatArgsToStream(out, fmt, nullptr, 0);
    } else {
        const ArgDescriptor descriptors[]{MakeArgDescriptor(args)...};
        FormatArgsToStream(out, fmt, descriptors, sizeof...(Args));
    }
}

} // namespace tinyformat

#endif // ZELTAR_TINYFORMAT_H
