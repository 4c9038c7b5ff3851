// Keyboard handling of the coin tree.
#include <qt/coincontroltreewidget.h>

#include <QDialog>
#include <QKeyEvent>

void CoinControlTreeWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        if (QTreeWidgetItem* item{currentItem()}) {
            // A partly ticked group becomes fully ticked.
            item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    } else if (event->key() == Qt::Key_Escape) {
        // Escape keeps the choice made: closing never undoes it. Taken here, so that the dialog
        // does not see it too and turn the close into a rejection.
        event->accept();
        if (auto* dialog{qobject_cast<QDialog*>(parentWidget())}) dialog->done(QDialog::Accepted);
    } else {
        QTreeWidget::keyPressEvent(event);
    }
}
