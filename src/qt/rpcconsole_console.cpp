// The node window's console page: rows and the welcome text, the Return flow with its filtering
// and history, the font size, the keys that move typing between prompt and output, and the
// wallet a command addresses.
#include <qt/rpcconsole.h>

#include <interfaces/node.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/rpcexecutor.h>
#include <univalue.h>
#include <zeltar-build-config.h>

#include "ui_debugwindow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFontInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QTextDocument>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <string>

namespace {

// Once a 51st entry is added, the oldest one is dropped.
constexpr int CONSOLE_HISTORY{50};
constexpr int FONT_SIZE_MIN{4};
constexpr int FONT_SIZE_MAX{40};

const QString KEY_FONT_SIZE{QStringLiteral("consoleFontSize")};

QString FontSizeText(int size)
{
    // Has to match, character for character, how Qt writes a size into exported HTML, for example
    // "font-size:10pt", because setFontSize searches for it.
    return QStringLiteral("font-size:%1pt").arg(size);
}

} // namespace

// The class name also serves as the image source, which the document resolves to the picture
// addRowImages registered under it. With html set the message goes in as markup, as the welcome
// text with its bold parts needs.
QString RPCConsole::consoleRowHtml(int category, const QString& time, const QString& message, bool html)
{
    const QString category_class{categoryClass(category)};
    return QStringLiteral("<table><tr><td class=\"time\" width=\"65\">") + time + QStringLiteral("</td>") +
           QStringLiteral("<td class=\"icon\" width=\"32\"><img src=\"") + category_class + QStringLiteral("\"></td>") +
           QStringLiteral("<td class=\"message ") + category_class + QStringLiteral("\" valign=\"middle\">") +
           (html ? message : GUIUtil::htmlEscapeText(message, false)) + QStringLiteral("</td></tr></table>");
}

void RPCConsole::message(int category, const QString& message, bool html)
{
    // The row goes in with a single append, so the reply handler can take it back with a single
    // undo.
    ui->messagesWidget->append(consoleRowHtml(category, QTime::currentTime().toString(Qt::TextDate), message, html));
}

void RPCConsole::addRowImages()
{
    const QSize icon_size{consoleFontSize * 2, consoleFontSize * 2};
    const auto add{[&](int category, const char* file) {
        const QImage image{platformStyle->singleColorImage(QString::fromLatin1(file))};
        // Registering under an existing name replaces the earlier image, so this can be repeated
        // after a change of palette or font size. At size 10 the images are 20 by 20 pixels.
        ui->messagesWidget->document()->addResource(QTextDocument::ImageResource, QUrl(categoryClass(category)),
                                                    image.scaled(icon_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }};
    add(Request, ":/icons/tx_input");
    add(Reply, ":/icons/tx_output");
    add(Error, ":/icons/tx_output");
    add(0, ":/icons/tx_inout");
}

// Builds the page anew from consoleFontSize. Images and style sheet come before the first row,
// since a default style sheet affects only HTML inserted after it was set.
void RPCConsole::clear(bool keep_prompt)
{
    ui->messagesWidget->clear();
    if (!keep_prompt) ui->lineEdit->clear();
    ui->lineEdit->setFocus();

    addRowImages();

    // QFontInfo names the family that is really used, which may differ from the one requested when
    // that is not installed.
    const QString family{QFontInfo(GUIUtil::monospaceFont(false)).family()};
    const QString size{QStringLiteral("%1pt").arg(consoleFontSize)};
    ui->messagesWidget->document()->setDefaultStyleSheet(
        QStringLiteral("table { }"
                       "td.time { color: #808080; font-size: %2; padding-top: 3px; } "
                       "td.message { font-family: %1; font-size: %2; white-space:pre-wrap; } "
                       "td.cmd-request { color: #006060; } "
                       "td.cmd-error { color: red; } "
                       ".secwarning { color: red; }"
                       "b { color: #006060; } ")
            .arg(family, size));

    // Made at the first clearing, with the shortcut texts of that moment, and kept for the run.
    static const QString welcome{
        tr("Welcome to the %1 RPC console.\n"
           "Use up and down arrows to navigate history, and %2 to clear screen.\n"
           "Use %3 and %4 to increase or decrease the font size.\n"
           "Type %5 for an overview of available commands.\n"
           "For more information on using this console, type %6.\n"
           "\n"
           "%7WARNING: Scammers have been active, telling users to type commands here, stealing their wallet contents. Do not use this console without fully understanding the ramifications of a command.%8")
            .arg(QStringLiteral(PACKAGE_NAME),
                 QStringLiteral("<b>") + ui->clearButton->shortcut().toString(QKeySequence::NativeText) + QStringLiteral("</b>"),
                 QStringLiteral("<b>") + ui->fontBiggerButton->shortcut().toString(QKeySequence::NativeText) + QStringLiteral("</b>"),
                 QStringLiteral("<b>") + ui->fontSmallerButton->shortcut().toString(QKeySequence::NativeText) + QStringLiteral("</b>"),
                 QStringLiteral("<b>help</b>"), QStringLiteral("<b>help-console</b>"), QStringLiteral("<span class=\"secwarning\">"),
                 QStringLiteral("</span>"))};
    message(Reply, welcome, true);
}

void RPCConsole::fontBigger()
{
    setFontSize(consoleFontSize + 1);
}

void RPCConsole::fontSmaller()
{
    setFontSize(consoleFontSize - 1);
}

// Rows already shown keep the size they were inserted with, so their HTML is exported, the old
// size text swapped for the new one and the result put back. Sizes outside 4 to 40 are ignored.
void RPCConsole::setFontSize(int newSize)
{
    if (newSize < FONT_SIZE_MIN || newSize > FONT_SIZE_MAX) return;

    QString html{ui->messagesWidget->toHtml()};
    // Must run while consoleFontSize still holds the old size: going from 10 to 11 turns
    // "font-size:10pt" into "font-size:11pt".
    html.replace(FontSizeText(consoleFontSize), FontSizeText(newSize));

    consoleFontSize = newSize;
    QSettings().setValue(KEY_FONT_SIZE, consoleFontSize);

    QScrollBar* scroll_bar{ui->messagesWidget->verticalScrollBar()};
    // Kept as a fraction because the content's height changes with the font: 300 of 600 gives 0.5,
    // which becomes 350 if the new maximum is 700. A maximum of 0 would mean dividing by zero.
    const float position{scroll_bar->maximum() == 0 ? 0.0f : float(scroll_bar->value()) / float(scroll_bar->maximum())};

    // Keeps what is typed in the prompt and renews images and style sheet for the new size. The
    // welcome row it adds is replaced by setHtml right after.
    clear(true);
    ui->messagesWidget->setHtml(html);
    scroll_bar->setValue(int(float(scroll_bar->maximum()) * position));
}

// A line is first parsed without executing, then shown and kept in filtered form, and handed to
// the console thread; the reply arrives later through the handler connected in startExecutor.
void RPCConsole::on_lineEdit_returnPressed()
{
    const QString cmd{ui->lineEdit->text().trimmed()};
    if (cmd.isEmpty()) return;

    std::string command{cmd.toStdString()};
    std::string result;
    std::string filtered;
    QString error;
    try {
        // With execute false no node is needed and nothing runs; the call checks the syntax and
        // fills filtered.
        if (!parseCommandLine(nullptr, result, command, false, &filtered)) error = tr("Invalid command line");
    } catch (const std::exception& e) {
        error = QString::fromStdString(e.what());
    }
    if (!error.isEmpty()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), tr("Error: %1").arg(error), QMessageBox::Ok, this);
        GUIUtil::execMessageBox(box);
        // The prompt has not been cleared yet, so the faulty line stays there to be corrected.
        return;
    }

    // Carried out even while another command runs, and never echoed or kept.
    if (cmd == QLatin1String{"stop"}) {
        std::string dummy;
        try {
            parseCommandLine(&node, dummy, command, true);
        } catch (...) {
            // The node reports its own shutdown; a refusal has nowhere to go.
        }
        return;
    }

    // One command at a time; the typed line stays in the prompt and can be sent once the reply is
    // in.
    if (isExecuting) return;

    ui->lineEdit->clear();

    WalletModel* wallet_model{ui->WalletSelector->currentData().value<WalletModel*>()};
    QString wallet_name;
    if (wallet_model) {
        wallet_name = wallet_model->walletNameString();
        // The wallet is announced when it differs from the one used last, not for every command.
        // As lastWalletModel starts out null, a first command without a wallet gets no such row.
        if (wallet_model != lastWalletModel) {
            message(Request, tr("Executing command using \"%1\" wallet").arg(wallet_name));
            lastWalletModel = wallet_model;
        }
    } else if (lastWalletModel) {
        message(Request, tr("Executing command without any wallet"));
        lastWalletModel = nullptr;
    }

    // Output and history get this text, with secret arguments replaced, while the executor gets
    // the full cmd. Recalling such a line therefore brings back the "(…)" form.
    const QString filtered_text{QString::fromStdString(filtered)};
    message(Request, filtered_text);
    // Must be the last row appended here, because the reply handler removes it by undoing the
    // latest change.
    message(Reply, tr("Executing…"));
    isExecuting = true;

    // Runs in the console thread after this method may have returned, so the command, the wallet
    // name and the pointer are captured by value.
    QMetaObject::invokeMethod(executor, [executor = executor, cmd, wallet_name] { executor->request(cmd, wallet_name); });

    // A repeated command moves to the end instead of appearing twice: with a, b in the list,
    // entering a leaves b, a.
    history.removeAll(filtered_text);
    history.append(filtered_text);
    while (history.size() > CONSOLE_HISTORY) history.removeFirst();
    // One past the last entry means that no history entry is being shown.
    historyPtr = history.size();

    scrollToEnd();
}

// The position just past the newest entry stands for the user's own unsent line, saved on leaving
// it and put back on return. With three entries, Up goes from 3 to 2, the newest; Down from there
// restores the line. Clamping makes further presses at either end harmless.
void RPCConsole::browseHistory(int offset)
{
    if (historyPtr == history.size()) cmdBeforeBrowsing = ui->lineEdit->text();

    historyPtr = std::clamp(historyPtr + offset, 0, int(history.size()));
    ui->lineEdit->setText(historyPtr < history.size() ? history.at(historyPtr) : cmdBeforeBrowsing);
}

void RPCConsole::scrollToEnd()
{
    QScrollBar* scroll_bar{ui->messagesWidget->verticalScrollBar()};
    scroll_bar->setValue(scroll_bar->maximum());
}

// Returning true swallows the key for the widget it was meant for. Forwarded keys pass through
// this filter again with the new target as obj, where no branch sends them back.
bool RPCConsole::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key_event{static_cast<QKeyEvent*>(event)};
        const int key{key_event->key()};
        const Qt::KeyboardModifiers modifiers{key_event->modifiers()};
        switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (autoCompleter && obj == autoCompleter->popup()) {
                // Return in the completion list is passed to the prompt, so the chosen command is
                // sent at once instead of the list merely closing.
                QApplication::sendEvent(ui->lineEdit, key_event);
                autoCompleter->popup()->hide();
                return true;
            }
            break;
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (obj == ui->lineEdit) {
                browseHistory(key == Qt::Key_Up ? -1 : 1);
                return true;
            }
            break;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            if (obj == ui->lineEdit) {
                // Paging scrolls the output while the cursor stays in the prompt. These keys carry
                // no text, so the rule for typing into the output below does not return them.
                QApplication::sendEvent(ui->messagesWidget, key_event);
                return true;
            }
            break;
        default:
            break;
        }
        // Typing or pasting into the output goes to the prompt.
        if (obj == ui->messagesWidget &&
            ((modifiers == Qt::NoModifier && !key_event->text().isEmpty() && key != Qt::Key_Tab) ||
             ((modifiers & Qt::ControlModifier) && key == Qt::Key_V) || ((modifiers & Qt::ShiftModifier) && key == Qt::Key_Insert))) {
            // Moving the focus first lets the following keys reach the prompt directly. Ctrl+C
            // does not come here, so selected output can still be copied.
            ui->lineEdit->setFocus();
            QApplication::sendEvent(ui->lineEdit, key_event);
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

void RPCConsole::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the window when it stands alone; embedded in the main window its type is
    // Qt::Widget, and the key does nothing.
    if (windowType() != Qt::Widget && event->key() == Qt::Key_Escape) close();
}

void RPCConsole::changeEvent(QEvent* e)
{
    // The icons are drawn in a single colour, so they are made again to suit the new palette, the
    // row images included.
    if (e->type() == QEvent::PaletteChange) {
        ui->clearButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/remove")));
        ui->fontBiggerButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/fontbigger")));
        ui->fontSmallerButton->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/fontsmaller")));
        ui->promptIcon->setIcon(platformStyle->singleColorIconFromFile(QStringLiteral(":/icons/prompticon")));
        addRowImages();
    }
    QWidget::changeEvent(e);
}
