// A rich-text edit whose copied or dragged selections carry plain text only, never HTML: the
// console's message area. GUI thread only.
#ifndef ZELTAR_QT_PLAINCOPYTEXTEDIT_H
#define ZELTAR_QT_PLAINCOPYTEXTEDIT_H

#include <QTextEdit>

class QMimeData;

class PlainCopyTextEdit : public QTextEdit
{
    Q_OBJECT

public:
    using QTextEdit::QTextEdit;

protected:
    QMimeData* createMimeDataFromSelection() const override;
};

#endif // ZELTAR_QT_PLAINCOPYTEXTEDIT_H
