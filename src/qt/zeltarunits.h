// The four display units of amounts: their names, locale-independent formatting and parsing, the
// one-byte stream form of a unit, and the read-only list model unit selectors show. The static
// functions keep no state and run on any thread; a model instance belongs to the GUI thread.
#ifndef ZELTAR_QT_ZELTARUNITS_H
#define ZELTAR_QT_ZELTARUNITS_H

#include <consensus/amount.h>

#include <QAbstractListModel>
#include <QDataStream>
#include <QList>
#include <QString>
#include <QVariant>

class ZeltarUnits : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit ZeltarUnits(QObject* parent);

    enum class Unit {
        ZLT = 0,
        mZLT = 1,
        uZLT = 2,
        ZLET = 3,
    };
    Q_ENUM(Unit)

    enum class DigitGrouping {
        Never = 0,
        Standard = 1,
        Always = 2,
    };

    static QList<Unit> availableUnitList();
    /** What unit selectors list. */
    static QString unitLongName(Unit unit);
    /** What follows an amount in texts. */
    static QString unitShortName(Unit unit);
    static QString unitDescription(Unit unit);
    /** Zlettins per unit. */
    static qint64 unitFactor(Unit unit);
    static int unitDecimals(Unit unit);
    static CAmount maximumAmount();

    /** "." as the decimal point and U+2009 between digit groups, whatever the locale. */
    static QString formatAmount(Unit unit, const CAmount& amount, bool plus_sign = false,
                                DigitGrouping grouping = DigitGrouping::Standard, bool justify = false);
    static QString formatAmountWithUnit(Unit unit, const CAmount& amount, bool plus_sign = false,
                                        DigitGrouping grouping = DigitGrouping::Standard);
    /** For rich-text labels: never broken, thin spaces drawn as small blanks. */
    static QString formatAmountHtml(Unit unit, const CAmount& amount, bool plus_sign = false,
                                    DigitGrouping grouping = DigitGrouping::Standard);
    /** Right-justified; with privacy the shape of a zero in "#", so the length tells nothing. Not negative. */
    static QString formatAmountMasked(Unit unit, const CAmount& amount, DigitGrouping grouping, bool privacy);
    /** Blanks and thin spaces are ignored; a sign is accepted, so callers wanting a positive amount test it. */
    static bool parseAmount(Unit unit, const QString& value, CAmount* amount_out);
    static QString amountColumnTitle(Unit unit);

    enum RoleIndex {
        /** The unit itself, as a QVariant of Unit. */
        UnitValueRole = Qt::UserRole,
    };
    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<Unit> m_unit_list;
};

using ZeltarUnit = ZeltarUnits::Unit;

/** One signed byte holding the unit's value. */
QDataStream& operator<<(QDataStream& out, const ZeltarUnit& unit);
/** A byte outside 0 to 3 sets ReadCorruptData and leaves unit as it was. */
QDataStream& operator>>(QDataStream& in, ZeltarUnit& unit);

#endif // ZELTAR_QT_ZELTARUNITS_H
