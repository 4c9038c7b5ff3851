/*
 * Holds the translation hook and lets a translatable literal be a format argument.
 */
#include <util/translation.h>

#include <ostream>

TranslateFn g_translation_hook{};

namespace tinyformat {

template <>
void RenderValue<util::TranslatableLiteral>(std::ostream& out, const char* spec_begin, const char* spec_end, int truncate_to, const void* value)
{
    // The string renderer takes its value by address, so the translation needs a named string.
    const std::string text{static_cast<const util::TranslatableLiteral*>(value)->Translate()};
    RenderValue<std::string>(out, spec_begin, spec_end, truncate_to, &text);
}

template <>
int ValueToInt<util::TranslatableLiteral>(const void*) { detail::ThrowNotConvertibleToInt(); }

} // namespace tinyformat
