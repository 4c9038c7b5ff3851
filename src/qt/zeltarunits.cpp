// Unit table, amount texts and the unit list model.
#include <qt/zeltarunits.h>

#include <QStringList>

#include <cassert>
#include <cstdint>

namespace {

// Amounts are held as whole numbers of the smallest unit, and text is made from them and read back
// with integer arithmetic alone, so nothing is rounded. unitFactor and unitDecimals drive both
// directions and have to agree. The other formatters build on formatAmount, which writes the thin
// space between digit groups that parseAmount strips again. The list model offers the same units
// to selectors, and the stream operators store a unit by its enum value.
constexpr QChar THIN_SPACE{0x2009};

// Any wider number could overflow 63 bits.
constexpr qsizetype MAX_AMOUNT_DIGITS{18};

} // namespace

ZeltarUnits::ZeltarUnits(QObject* parent) : QAbstractListModel(parent), m_unit_list{availableUnitList()} {}

QList<ZeltarUnit> ZeltarUnits::availableUnitList()
{
    // This order is the order of the model's rows.
    return {Unit::ZLT, Unit::mZLT, Unit::uZLT, Unit::ZLET};
}

QString ZeltarUnits::unitLongName(Unit unit)
{
    switch (unit) {
    case Unit::ZLT: return QStringLiteral("ZLT");
    case Unit::mZLT: return QStringLiteral("mZLT");
    case Unit::uZLT: return QStringLiteral(u"\u00B5ZLT (bits)");
    case Unit::ZLET: return QStringLiteral("Zlettor (zlet)");
    }
    assert(false);
    return {};
}

QString ZeltarUnits::unitShortName(Unit unit)
{
    switch (unit) {
    case Unit::ZLT: return QStringLiteral("ZLT");
    case Unit::mZLT: return QStringLiteral("mZLT");
    case Unit::uZLT: return QStringLiteral("bits");
    case Unit::ZLET: return QStringLiteral("zlet");
    }
    assert(false);
    return {};
}

QString ZeltarUnits::unitDescription(Unit unit)
{
    switch (unit) {
    case Unit::ZLT: return QStringLiteral("Zeltars");
    case Unit::mZLT: return QStringLiteral(u"Milli-Zeltars (1 / 1\u2009000)");
    case Unit::uZLT: return QStringLiteral(u"Micro-Zeltars (bits) (1 / 1\u2009000\u2009000)");
    case Unit::ZLET: return QStringLiteral(u"Zlettor (zlet) (1 / 100\u2009000\u2009000)");
    }
    assert(false);
    return {};
}

// Each factor is ten to the power of unitDecimals, for example 100 and 2 for uZLT; a change to one
// needs the same change to the other.
qint64 ZeltarUnits::unitFactor(Unit unit)
{
    switch (unit) {
    case Unit::ZLT: return 100'000'000;
    case Unit::mZLT: return 100'000;
    case Unit::uZLT: return 100;
    case Unit::ZLET: return 1;
    }
    assert(false);
    // Reached only with asserts compiled out; not zero, because formatAmount divides by it.
    return 100'000'000;
}

int ZeltarUnits::unitDecimals(Unit unit)
{
    switch (unit) {
    case Unit::ZLT: return 8;
    case Unit::mZLT: return 5;
    case Unit::uZLT: return 2;
    case Unit::ZLET: return 0;
    }
    assert(false);
    return 0;
}

CAmount ZeltarUnits::maximumAmount()
{
    return MAX_MONEY;
}

// 123456789012 in ZLT splits into 1234 and 56789012 and reads "1234.56789012".
QString ZeltarUnits::formatAmount(Unit unit, const CAmount& amount, bool plus_sign, DigitGrouping grouping, bool justify)
{
    const qint64 factor{unitFactor(unit)};
    const int decimals{unitDecimals(unit)};
    // Unsigned, so the most negative amount has a magnitude too.
    const uint64_t magnitude{amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount)};
    const uint64_t quotient{magnitude / static_cast<uint64_t>(factor)};
    const uint64_t remainder{magnitude % static_cast<uint64_t>(factor)};

    QString quotient_text{QString::number(quotient)};
    // Pads to 8 places for ZLT and 16 for ZLET, so that decimals and whole part together span 16
    // digits. Longer numbers are not cut.
    if (justify) quotient_text = quotient_text.rightJustified(16 - decimals, QLatin1Char(' '));

    // Fill blanks count, so a justified text is grouped among its leading blanks as well.
    const qsizetype length{quotient_text.size()};
    // Standard leaves four digits together: 1234 stays whole, 12345 is split.
    if ((grouping == DigitGrouping::Always && length > 3) || (grouping == DigitGrouping::Standard && length > 4)) {
        // Works from the right with the length taken beforehand, so earlier insertions do not
        // shift later positions: 12345678 is split at 5, then at 2.
        for (qsizetype i{3}; i < length; i += 3) quotient_text.insert(length - i, THIN_SPACE);
    }

    // The sign comes from the amount, as the whole part may be 0: -5 in uZLT gives "-0.05". Added
    // after grouping, it does not count as a digit.
    if (amount < 0) {
        quotient_text.insert(0, QLatin1Char('-'));
    } else if (plus_sign && amount > 0) {
        quotient_text.insert(0, QLatin1Char('+'));
    }

    // Zero-filled on the left, or a remainder of 5 in ZLT would read as .5 and not .00000005.
    if (decimals > 0) return quotient_text + QLatin1Char('.') + QString::number(remainder).rightJustified(decimals, QLatin1Char('0'));
    return quotient_text;
}

QString ZeltarUnits::formatAmountWithUnit(Unit unit, const CAmount& amount, bool plus_sign, DigitGrouping grouping)
{
    return formatAmount(unit, amount, plus_sign, grouping) + QLatin1Char(' ') + unitShortName(unit);
}

QString ZeltarUnits::formatAmountHtml(Unit unit, const CAmount& amount, bool plus_sign, DigitGrouping grouping)
{
    QString text{formatAmountWithUnit(unit, amount, plus_sign, grouping)};
    // Only group separators are replaced; the blank before the unit is an ordinary space.
    text.replace(THIN_SPACE, QLatin1String{"<span style='white-space: nowrap; font-size: 6pt'> </span>"});
    return QStringLiteral("<span style='white-space: nowrap;'>%1</span>").arg(text);
}

QString ZeltarUnits::formatAmountMasked(Unit unit, const CAmount& amount, DigitGrouping grouping, bool privacy)
{
    assert(amount >= 0);
    QString value;
    if (privacy) {
        // Formats zero, not the amount, at the justified width, so every amount gives the same
        // text for a given unit and grouping.
        value = formatAmount(unit, 0, false, grouping, true).replace(QLatin1Char('0'), QLatin1Char('#'));
    } else {
        value = formatAmount(unit, amount, false, grouping, true);
    }
    return value + QLatin1Char(' ') + unitShortName(unit);
}

// "1.5" in mZLT becomes "1" and "50000", joined to 150000, with no multiplication. Null amount_out
// just checks the text.
bool ZeltarUnits::parseAmount(Unit unit, const QString& value, CAmount* amount_out)
{
    if (value.isEmpty()) return false;
    const int decimals{unitDecimals(unit)};

    QString cleaned{value};
    cleaned.remove(QLatin1Char(' '));
    cleaned.remove(THIN_SPACE);

    const QStringList parts{cleaned.split(QLatin1Char('.'), Qt::KeepEmptyParts)};
    if (parts.size() > 2) return false;
    const QString& whole{parts[0]};
    const QString fraction{parts.size() > 1 ? parts[1] : QString{}};
    // Extra decimals are refused, not rounded: "1.234" fails in uZLT.
    if (fraction.size() > decimals) return false;

    const QString digits{whole + fraction.leftJustified(decimals, QLatin1Char('0'))};
    // A sign and leading zeros count too; in ZLT ten places remain for the whole part.
    if (digits.size() > MAX_AMOUNT_DIGITS) return false;

    bool ok{false};
    const qlonglong converted{digits.toLongLong(&ok)};
    // The early returns leave amount_out untouched, while a failed conversion writes 0, so callers
    // must go by the return value. maximumAmount is not tested here.
    if (amount_out) *amount_out = converted;
    return ok;
}

QString ZeltarUnits::amountColumnTitle(Unit unit)
{
    return QObject::tr("Amount") + QLatin1String{" ("} + unitShortName(unit) + QLatin1Char(')');
}

int ZeltarUnits::rowCount(const QModelIndex& /*parent*/) const
{
    return static_cast<int>(m_unit_list.size());
}

QVariant ZeltarUnits::data(const QModelIndex& index, int role) const
{
    const int row{index.row()};
    // An invalid index has row -1 and yields an empty variant.
    if (row < 0 || row >= m_unit_list.size()) return {};
    const Unit unit{m_unit_list.at(row)};
    switch (role) {
    case Qt::EditRole:
    case Qt::DisplayRole:
        return unitLongName(unit);
    case Qt::ToolTipRole:
        return unitDescription(unit);
    case UnitValueRole:
        return QVariant::fromValue(unit);
    }
    return {};
}

QDataStream& operator<<(QDataStream& out, const ZeltarUnit& unit)
{
    // The enum values are thereby a stored format: renumbering them would change the meaning of
    // data already written.
    return out << static_cast<qint8>(unit);
}

QDataStream& operator>>(QDataStream& in, ZeltarUnit& unit)
{
    qint8 value{0};
    in >> value;
    // Without this test a failed read would leave 0 in value and pass for ZLT.
    if (in.status() != QDataStream::Ok) return in;
    // The upper bound has to grow with the enum, or a new unit could be written but not read back.
    if (value < 0 || value > 3) {
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    unit = static_cast<ZeltarUnit>(value);
    return in;
}
