// The help, about and shutdown windows.
#include <qt/utilitydialog.h>

#include <qt/forms/ui_helpmessagedialog.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/license.h>
#include <qt/guiutil.h>

#include <QCloseEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextTable>
#include <QTextTableFormat>
#include <QVBoxLayout>

#include <cassert>
#include <string>

namespace {

// Builds the version, licence and option texts for two outlets, the dialog and plain text, and
// covers shutdown with a window that refuses to close. The dialog constructor fills the face it
// was asked for and hides the widgets of the other, while helpMessageText assembles the same
// sources without widgets. The option list arrives from globalArgs as indented text, so the dialog
// tells headings, options and descriptions apart by their leading characters alone. The window
// from showCenteredOn lives as long as the returned pointer.
const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};

// Inserted as plain text and never translated.
const char* const HELP_HEADER{
    "The zeltar-qt application provides a graphical interface for interacting with Zeltar Core.\n"
    "\n"
    "It combines the core functionalities of zeltard with a user-friendly interface for wallet management, transaction history, and network statistics.\n"
    "\n"
    "It is suitable for users who prefer a graphical over a command-line interface.\n"
    "\n"
    "You can optionally specify a payment [URI], in e.g. the KEP21 URI format.\n"
    "\n"
    "Usage: zeltar-qt [options] [URI]\n"
    "\n"};

} // namespace

// Links are made before line breaks: a "<br>" inserted first would itself match the bracket
// pattern and become a link. In "<x> or <y>" the inverted greediness ends the first match at x's
// bracket, giving two links instead of one long one.
QString licenseToRichText(const QString& notice)
{
    QString text{notice};
    const QRegularExpression uri{QStringLiteral("<(.*)>"), QRegularExpression::InvertedGreedinessOption};
    text.replace(uri, QStringLiteral("<a href=\"\\1\">\\1</a>"));
    text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return text;
}

QString helpMessageText(bool about_mode)
{
    QString text{PACKAGE_DISPLAY_NAME + " " + HelpMessageDialog::tr("version") + " " + QString::fromStdString(FullVersionWithCommit()) + "\n"};
    if (about_mode) {
        text += "\n" + QString::fromStdString(BuildLicenseInfo());
    } else {
        // fromLatin1 turns each byte into one character, so the header must stay free of
        // multi-byte UTF-8.
        text += QString::fromLatin1(HELP_HEADER) + QString::fromStdString(globalArgs.BuildHelpMessage());
    }
    // Ends the output with a line feed without doubling one that is already there.
    if (!text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
    return text;
}

HelpMessageDialog::HelpMessageDialog(QWidget* parent, bool about_mode)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::HelpMessageDialog}
{
    ui->setupUi(this);
    const QString version{PACKAGE_DISPLAY_NAME + " " + tr("version") + " " + QString::fromStdString(FullVersionWithCommit())};

    if (about_mode) {
        setWindowTitle(tr("About %1").arg(PACKAGE_DISPLAY_NAME));
        const QString licenseInfoHTML{licenseToRichText(QString::fromStdString(BuildLicenseInfo()))};
        ui->aboutMessage->setTextFormat(Qt::RichText);
        ui->scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        ui->aboutMessage->setText(version + "<br><br>" + licenseInfoHTML);
        ui->aboutMessage->setWordWrap(true);
        ui->helpMessage->setVisible(false);
    } else {
        setWindowTitle(tr("Command-line options"));
        QTextCursor cursor(ui->helpMessage->document());
        cursor.insertText(version);
        cursor.insertBlock();
        cursor.insertText(QString::fromLatin1(HELP_HEADER));
        cursor.insertBlock();

        const QStringList lines{QString::fromStdString(globalArgs.BuildHelpMessage()).split(QLatin1Char('\n'))};
        QTextTableFormat tf;
        tf.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        tf.setCellPadding(2);
        tf.setColumnWidthConstraints({QTextLength(QTextLength::PercentageLength, 35), QTextLength(QTextLength::PercentageLength, 65)});
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);

        // The indent decides: "  -name" is an option, three or more spaces mean description text,
        // and other non-empty text is a group heading. An option needs the table its heading
        // inserted, so option text before the first heading would trip the assert.
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String{"  -"})) {
                QTextTable* table{cursor.currentTable()};
                assert(table);
                table->appendRows(1);
                // The last option left the cursor in its description cell, so step back to the
                // option column before entering the appended row.
                cursor.movePosition(QTextCursor::PreviousCell);
                cursor.movePosition(QTextCursor::NextRow);
                cursor.insertText(line.trimmed());
                cursor.movePosition(QTextCursor::NextCell);
            } else if (line.startsWith(QLatin1String{"   "})) {
                // Wrapped description lines collect in one cell; the added space keeps the last
                // word of one line apart from the first word of the next.
                cursor.insertText(line.trimmed() + ' ');
            } else if (!line.isEmpty()) {
                if (QTextTable* table{cursor.currentTable()}) table->appendRows(1);
                cursor.movePosition(QTextCursor::Down);
                cursor.insertText(line.trimmed(), bold);
                cursor.insertTable(1, 2, tf);
            }
        }
        // Filling the document went through a separate cursor; this moves the widget's own one, so
        // the view opens at the top.
        ui->helpMessage->moveCursor(QTextCursor::Start);
        ui->scrollArea->setVisible(false);
        ui->aboutLogo->setVisible(false);
    }

    GUIUtil::addCloseShortcut(this);
}

HelpMessageDialog::~HelpMessageDialog()
{
    // The Ui struct is no QObject and has no parent to free it; the widgets it points to belong to
    // the dialog.
    delete ui;
}

void HelpMessageDialog::showModally()
{
    GUIUtil::execDialog(*this);
}

// Connected by name in setupUi, so the slot's name must keep matching the okButton object in the
// form.
void HelpMessageDialog::on_okButton_accepted()
{
    close();
}

ShutdownWindow::ShutdownWindow(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f)
{
    auto* layout{new QVBoxLayout()};
    layout->addWidget(new QLabel(tr("%1 is shutting down…").arg(PACKAGE_DISPLAY_NAME) + "<br /><br />" +
                                 tr("Do not shut down the computer until this window disappears.")));
    setLayout(layout);
    GUIUtil::addCloseShortcut(this);
}

std::unique_ptr<QWidget> ShutdownWindow::showCenteredOn(QWidget* window)
{
    assert(window != nullptr);
    auto shutdownWindow{std::make_unique<ShutdownWindow>()};
    shutdownWindow->setWindowTitle(window->windowTitle());
    // The centre is in the window's own coordinates and move() on a top-level window takes screen
    // ones. With the centre at (960, 540) and a 400 by 100 shutdown window, the corner goes to
    // (760, 490).
    const QPoint global{window->mapToGlobal(window->rect().center())};
    shutdownWindow->move(global.x() - shutdownWindow->width() / 2, global.y() - shutdownWindow->height() / 2);
    shutdownWindow->show();
    return shutdownWindow;
}

void ShutdownWindow::closeEvent(QCloseEvent* event)
{
    // An ignored close event makes QWidget::close() leave the window shown.
    event->ignore();
}
