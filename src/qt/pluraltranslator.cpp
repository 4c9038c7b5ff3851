// English plural forms of the counted texts.
#include <qt/pluraltranslator.h>

#include <QLatin1String>
#include <QString>

QString PluralTranslator::translate(const char* /*context*/, const char* source_text, const char* /*disambiguation*/, int n) const
{
    if (n < 0 || !source_text) return {};
    QString text{QString::fromUtf8(source_text)};
    const QLatin1String marker{"(s)"};
    if (!text.contains(marker)) return {};
    // Every counted noun of these texts takes a plain "s".
    text.replace(marker, n == 1 ? QString{} : QStringLiteral("s"));
    return text;
}
