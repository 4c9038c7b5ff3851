// For the coin control dialog's tests: its tree, the row of a coin and the row's context menu
// entries, as a user reaches them. GUI thread; the dialog owns everything returned.
#ifndef ZELTAR_QT_TEST_COINCONTROLHELPER_H
#define ZELTAR_QT_TEST_COINCONTROLHELPER_H

#include <primitives/transaction.h>
#include <qt/coincontroltreewidget.h>

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QString>
#include <QTest>
#include <QTreeWidgetItemIterator>

inline CoinControlTreeWidget* Tree(QDialog& dialog)
{
    return dialog.findChild<CoinControlTreeWidget*>("treeWidget");
}

/** The row of the coin, searched through groups too. */
inline QTreeWidgetItem* RowOf(QDialog& dialog, const COutPoint& outpoint)
{
    const QString txid{QString::fromStdString(outpoint.hash.ToString())};
    for (QTreeWidgetItemIterator it{Tree(dialog)}; *it; ++it) {
        if ((*it)->data(3, Qt::UserRole).toString() == txid && (*it)->data(3, Qt::UserRole + 1).toUInt() == outpoint.n) return *it;
    }
    return nullptr;
}

/** Opens the row's menu and triggers the entry with that text. */
inline void TriggerMenu(QDialog& dialog, QTreeWidgetItem* item, const QString& text)
{
    CoinControlTreeWidget* tree{Tree(dialog)};
    tree->scrollToItem(item);
    Q_EMIT tree->customContextMenuRequested(tree->visualItemRect(item).center());
    auto* menu{dialog.findChild<QMenu*>()};
    QVERIFY(menu);
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            QVERIFY(action->isEnabled());
            action->trigger();
        }
    }
    menu->hide();
}

#endif // ZELTAR_QT_TEST_COINCONTROLHELPER_H
