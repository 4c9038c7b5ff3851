// The peer id column's text.
#include <qt/peeridviewdelegate.h>

QString PeerIdViewDelegate::displayText(const QVariant& value, const QLocale&) const
{
    // The locale is not wanted: an id is not a quantity to group into thousands.
    return value.toString() + QStringLiteral("   ");
}
