// Draws the peer list's id column: the right-aligned id followed by a gap before the next
// column. Installed by the node window on that column; GUI thread only.
#ifndef ZELTAR_QT_PEERIDVIEWDELEGATE_H
#define ZELTAR_QT_PEERIDVIEWDELEGATE_H

#include <QLocale>
#include <QString>
#include <QStyledItemDelegate>
#include <QVariant>

class PeerIdViewDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit PeerIdViewDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

    QString displayText(const QVariant& value, const QLocale& locale) const override;
};

#endif // ZELTAR_QT_PEERIDVIEWDELEGATE_H
