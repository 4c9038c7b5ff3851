// The help dialog (about face and command-line options face) and the window shown while the
// node shuts down. GUI thread only; the shutdown window belongs to whoever showCenteredOn
// handed it to.
#ifndef ZELTAR_QT_UTILITYDIALOG_H
#define ZELTAR_QT_UTILITYDIALOG_H

#include <QDialog>
#include <QString>
#include <QWidget>

#include <memory>

class QCloseEvent;

namespace Ui {
class HelpMessageDialog;
} // namespace Ui

class HelpMessageDialog : public QDialog
{
    Q_OBJECT
public:
    /** The about window when about_mode is set, the command-line options window otherwise. */
    explicit HelpMessageDialog(QWidget* parent, bool about_mode);
    ~HelpMessageDialog() override;

    /** Runs the dialog modally; returns when it is closed. */
    void showModally();

private Q_SLOTS:
    void on_okButton_accepted();

private:
    Ui::HelpMessageDialog* ui;
};

/** The about text (about_mode) or the command-line options as plain text, for standard output. */
QString helpMessageText(bool about_mode);

/** Every bracketed part of the notice as a link (shortest matches), line feeds as "<br>". */
QString licenseToRichText(const QString& notice);

class ShutdownWindow : public QWidget
{
    Q_OBJECT
public:
    explicit ShutdownWindow(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    /** Shows a new shutdown window centred over the main window, titled like it. */
    static std::unique_ptr<QWidget> showCenteredOn(QWidget* window);

protected:
    /** The window stays until its owner deletes it. */
    void closeEvent(QCloseEvent* event) override;
};

#endif // ZELTAR_QT_UTILITYDIALOG_H
