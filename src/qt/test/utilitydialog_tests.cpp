// The help dialog's two faces and the shutdown window that refuses to close.
#include <qt/test/guitest.h>

#include <clientversion.h>
#include <common/args.h>
#include <qt/utilitydialog.h>

#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>

#include <memory>

namespace {

// Tests the help dialog in its two forms, the conversion of licence text to rich text, and a
// shutdown window that ignores requests to close. The dialog's second constructor argument picks
// the form, and the tests reach its widgets by object name, so renaming one breaks them. The
// option list is read back from the text document: its top-level tables are collected first, then
// single cells are read with a cursor. The options come from the global arguments, which have to
// be filled before the dialog is built.
std::vector<QTextTable*> Tables(QTextDocument* document)
{
    std::vector<QTextTable*> tables;
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
        if (auto* table{qobject_cast<QTextTable*>(frame)}) tables.push_back(table);
    }
    return tables;
}

// The selection runs from the cell's first to its last cursor position, so text of neighbouring
// cells stays out. A cell of several paragraphs would come back with Unicode paragraph separators
// instead of newlines.
QString CellText(QTextTable* table, int row, int column)
{
    const QTextTableCell cell{table->cellAt(row, column)};
    QTextCursor cursor{cell.firstCursorPosition()};
    cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

} // namespace

class UtilityDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aboutFace()
    {
        HelpMessageDialog dialog{nullptr, true};
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Zeltar Core"));
        auto* message{dialog.findChild<QLabel*>("aboutMessage")};
        QVERIFY(message);
        QVERIFY2(message->text().startsWith("Zeltar Core version " + QString::fromStdString(FullVersionWithCommit()) + "<br><br>"), qPrintable(message->text()));
        QCOMPARE(message->textFormat(), Qt::RichText);
        // The dialog is not shown here, so isVisible() would be false for every child; isHidden()
        // tells which ones were hidden explicitly.
        QVERIFY(dialog.findChild<QTextEdit*>("helpMessage")->isHidden());
        QVERIFY(!dialog.findChild<QScrollArea*>("scrollArea")->isHidden());
        QVERIFY(!dialog.findChild<QLabel*>("aboutLogo")->pixmap().isNull());
    }

    void bracketedPartsBecomeSeparateLinks()
    {
        // Two links on one line show that each pair of brackets is matched by itself; a match
        // reaching from the first "<" to the last ">" would merge them. The full stop stays
        // outside the link and the newline becomes a line break.
        QCOMPARE(licenseToRichText("See <https://a.example> and <https://b.example>.\nEnd"),
                 QStringLiteral("See <a href=\"https://a.example\">https://a.example</a> and "
                                "<a href=\"https://b.example\">https://b.example</a>.<br>End"));
        QCOMPARE(licenseToRichText("no links"), QStringLiteral("no links"));
    }

    void optionsFace()
    {
        globalArgs.ResetAll();
        globalArgs.AddArg("-alpha=<n>", "First option, whose help text is long enough to wrap onto a second line of the help output", ANY_VALUE, CAT_OPTIONS);
        globalArgs.AddArg("-beta", "Second option", ANY_VALUE, CAT_OPTIONS);
        // A second category, so that the dialog has to start a second table.
        globalArgs.AddArg("-gamma", "Third option", ANY_VALUE, CAT_UI);
        HelpMessageDialog dialog{nullptr, false};
        // The dialog has built its text in the constructor, so the options can be cleared before
        // the checks.
        globalArgs.ResetAll();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Command-line options"));
        QVERIFY(dialog.findChild<QScrollArea*>("scrollArea")->isHidden());
        QVERIFY(dialog.findChild<QLabel*>("aboutLogo")->isHidden());

        QTextDocument* document{dialog.findChild<QTextEdit*>("helpMessage")->document()};
        const QString text{document->toPlainText()};
        QVERIFY2(text.startsWith("Zeltar Core version " + QString::fromStdString(FullVersionWithCommit()) + "\n"
                                 "The zeltar-qt application provides a graphical interface for interacting with Zeltar Core.\n\n"
                                 "It combines the core functionalities of zeltard with a user-friendly interface for wallet management, transaction history, and network statistics.\n\n"
                                 "It is suitable for users who prefer a graphical over a command-line interface.\n\n"
                                 "You can optionally specify a payment [URI], in e.g. the KEP21 URI format.\n\n"
                                 "Usage: zeltar-qt [options] [URI]\n\n"),
                 qPrintable(text));

        const std::vector<QTextTable*> tables{Tables(document)};
        QCOMPARE(tables.size(), size_t{2});
        for (QTextTable* table : tables) {
            QCOMPARE(table->columns(), 2);
            const QList<QTextLength> widths{table->format().columnWidthConstraints()};
            QCOMPARE(widths, (QList<QTextLength>{QTextLength(QTextLength::PercentageLength, 35), QTextLength(QTextLength::PercentageLength, 65)}));
            QCOMPARE(table->format().cellPadding(), 2.0);
            // The heading stands in bold just before its table.
            QTextCursor heading{document};
            // One position before the table's first cell is the end of the block above it, the
            // heading. The cursor finishes at the end of that block because charFormat() describes
            // the character just before it.
            heading.setPosition(table->firstPosition() - 1);
            heading.movePosition(QTextCursor::StartOfBlock);
            heading.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QVERIFY(heading.charFormat().fontWeight() == QFont::Bold);
        }
        // Row 0 of each table stays empty; each option has a row of its own, its help text (the
        // lines with seven leading blanks) joined in the second cell.
        QCOMPARE(CellText(tables[0], 1, 0), QStringLiteral("-alpha=<n>"));
        // The trailing blank belongs to the expected text: a blank follows each joined help line,
        // even when there is only one, as with "Second option ".
        QCOMPARE(CellText(tables[0], 1, 1), QStringLiteral("First option, whose help text is long enough to wrap onto a second line of the help output "));
        QCOMPARE(CellText(tables[0], 2, 0), QStringLiteral("-beta"));
        QCOMPARE(CellText(tables[0], 2, 1), QStringLiteral("Second option "));
        QCOMPARE(CellText(tables[1], 1, 0), QStringLiteral("-gamma"));
        QCOMPARE(CellText(tables[1], 1, 1), QStringLiteral("Third option "));
    }

    void shutdownWindowStaysOpen()
    {
        QMainWindow main;
        main.setWindowTitle("Zeltar Core - test title");
        main.resize(400, 300);
        main.show();
        // The test takes ownership of the window. Being declared after the main window, it is
        // destroyed first.
        const std::unique_ptr<QWidget> window{ShutdownWindow::showCenteredOn(&main)};
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), main.windowTitle());
        auto* label{window->findChild<QLabel*>()};
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Zeltar Core is shutting down…<br /><br />Do not shut down the computer until this window disappears."));

        // The counter proves that a close event arrived. Without it, a window that refused to
        // close would look the same as one that was never asked.
        EventCounter counter{QEvent::Close};
        window->installEventFilter(&counter);
        // close() returns false when the widget ignores the event.
        QVERIFY(!window->close());
        QCOMPARE(counter.count, 1);
        QVERIFY(window->isVisible());

        window->activateWindow();
        // Shortcuts are matched against the active window, so the key press has to wait for
        // activation.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
        // The count going from 1 to 2 shows that Ctrl+W leads to a close request, which is refused
        // as well.
        QCOMPARE(counter.count, 2);
        QVERIFY(window->isVisible());
    }
};

ZELTAR_GUI_TEST(UtilityDialogTests)

#include "utilitydialog_tests.moc"
