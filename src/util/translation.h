// User-facing messages in two languages: the untranslated text (for logs) and the translated
// text (for the user), and the bilingual form of the formatter. The translation hook is set once
// while a program starts, before any other thread runs, and only read afterwards.
#ifndef ZELTAR_UTIL_TRANSLATION_H
#define ZELTAR_UTIL_TRANSLATION_H

#include <tinyformat.h>

#include <functional>
#include <string>
#include <utility>

/** Maps an untranslated text to its translation. Empty in the daemon; the GUI sets it at start. */
using TranslateFn = std::function<std::string(const char*)>;
extern TranslateFn g_translation_hook;

struct bilingual_str {
    std::string original;
    std::string translated;

    bool operator==(const bilingual_str&) const = default;
};

/** A message without a translation: both texts are the given one. */
inline bilingual_str UntranslatedText(std::string text)
{
    return bilingual_str{text, std::move(text)};
}

namespace util {

/** A literal to translate through a hook; without a hook (or an empty one) it stands for itself. */
struct TranslatableLiteral {
    const char* const original;
    const TranslateFn* const translate_fn{nullptr};

    std::string Translate() const
    {
        return translate_fn && *translate_fn ? (*translate_fn)(original) : std::string{original};
    }
};

/** The literal as a message: the literal itself, and its translation through the hook. */
inline bilingual_str TranslateLiteral(const TranslatableLiteral& literal)
{
    return bilingual_str{literal.original, literal.Translate()};
}

/** The message followed by the literal, each half with its own language. */
inline bilingual_str ConcatTranslated(const bilingual_str& message, const TranslatableLiteral& literal)
{
    return bilingual_str{message.original + literal.original, message.translated + literal.Translate()};
}

/** The literal followed by the message, each half with its own language. */
inline bilingual_str ConcatTranslated(const TranslatableLiteral& literal, const bilingual_str& message)
{
    return bilingual_str{literal.original + message.original, literal.Translate() + message.translated};
}

/** The format parameter of FormatBilingual: the literal checked for num_params arguments, and its translation. */
template <unsigned num_params>
struct BilingualFormat {
    const ConstevalFormatString<num_params> original;
    const TranslatableLiteral literal;

    consteval BilingualFormat(const char* str) : original{str}, literal{str, &g_translation_hook} {}
    consteval BilingualFormat(const char* str, const TranslateFn* translate_fn) : original{str}, literal{str, translate_fn} {}
};

} // namespace util

namespace tinyformat {

// The translated text of the literal.
template <>
void RenderValue<util::TranslatableLiteral>(std::ostream&, const char*, const char*, int, const void*);
template <>
int ValueToInt<util::TranslatableLiteral>(const void*);

namespace detail {
template <typename T>
const T& UntranslatedPart(const T& arg) { return arg; }
inline const std::string& UntranslatedPart(const bilingual_str& arg) { return arg.original; }
template <typename T>
const T& TranslatedPart(const T& arg) { return arg; }
inline const std::string& TranslatedPart(const bilingual_str& arg) { return arg.translated; }
} // namespace detail

/**
 * Formats the untranslated and the translated text; a bilingual_str argument gives each its own
 * half. The untranslated text is formatted first, so a format error there never consults the hook.
 */
template <typename... Args>
bilingual_str FormatBilingual(const util::BilingualFormat<sizeof...(Args)>& fmt, const Args&... args)
{
    std::string original{FormatToString(fmt.original, detail::UntranslatedPart(args)...)};
    const std::string translated_fmt{fmt.literal.Translate()};
    return bilingual_str{std::move(original), FormatToString(translated_fmt.c_str(), detail::TranslatedPart(args)...)};
}

} // namespace tinyformat

#endif // ZELTAR_UTIL_TRANSLATION_H
