// Address entry cleaning and the complete-address check.
#include <qt/addressvalidators.h>

#include <key_io.h>

#include <utility>

namespace {

bool isAddressCharacter(QChar ch)
{
    const char16_t c{ch.unicode()};
    if (c >= u'0' && c <= u'9') return true;
    if (c >= u'a' && c <= u'z') return true;
    return c >= u'A' && c <= u'Z' && c != u'I' && c != u'O';
}

} // namespace

ZeltarAddressEntryValidator::ZeltarAddressEntryValidator(QObject* parent) : QValidator(parent) {}

QValidator::State ZeltarAddressEntryValidator::validate(QString& input, int& /*pos*/) const
{
    if (input.isEmpty()) return QValidator::Intermediate;

    // Copied addresses often bring blanks, line breaks or zero-width spaces along.
    for (qsizetype i{0}; i < input.size();) {
        const QChar ch{input.at(i)};
        if (ch.isSpace() || ch == QChar{0x200B} || ch == QChar{0xFEFF}) {
            input.remove(i, 1);
        } else {
            ++i;
        }
    }

    State state{QValidator::Acceptable};
    for (const QChar ch : std::as_const(input)) {
        if (!isAddressCharacter(ch)) state = QValidator::Invalid;
    }
    return state;
}

ZeltarAddressCheckValidator::ZeltarAddressCheckValidator(QObject* parent) : QValidator(parent) {}

QValidator::State ZeltarAddressCheckValidator::validate(QString& input, int& /*pos*/) const
{
    return IsValidDestinationString(input.toStdString()) ? QValidator::Acceptable : QValidator::Invalid;
}
