// The options dialog: five tabs of controls bound to the options model's rows through a
// data-widget mapper, written back only by OK; restart warnings, the proxy checks, reset and the
// configuration file. Built anew by the main window each time and deleted on close; GUI thread
// only. Does not own the models it is given.
#ifndef ZELTAR_QT_OPTIONSDIALOG_H
#define ZELTAR_QT_OPTIONSDIALOG_H

#include <qt/optionsmodel.h>

#include <QDialog>
#include <QValidator>

#include <chrono>

class ClientModel;
class QComboBox;
class QDataWidgetMapper;
class QLabel;

namespace Ui {
class OptionsDialog;
} // namespace Ui

/** A proxy address without a port: a numeric address the proxy record accepts. */
class ProxyAddressValidator : public QValidator
{
    Q_OBJECT

public:
    explicit ProxyAddressValidator(QObject* parent);
    State validate(QString& input, int& pos) const override;
};

class OptionsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit OptionsDialog(QWidget* parent, bool enableWallet);
    ~OptionsDialog() override;

    enum Page {
        MainPage = 0,
        NetworkPage = 1,
    };

    void attachClientModel(ClientModel* clientModel);
    void attachModel(OptionsModel* model);
    void showPage(Page page);
    /** Tests wait less than the 10 seconds a person reads the transient warning. */
    void setRestartWarningIntervalForTesting(std::chrono::milliseconds interval) { m_restart_warning_interval = interval; }

Q_SIGNALS:
    void quitOnReset();

private Q_SLOTS:
    void setOkButtonState(bool fState);
    void on_resetButton_clicked();
    void on_openZeltarConfButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_showTrayIcon_stateChanged(int state);
    void togglePruneWarning(bool enabled);
    void showRestartWarning(bool fPersistent = false);
    void clearStatusLabel();
    void updateProxyValidationState();
    void updateDefaultProxyNets();

private:
    void mapControlsToOptions();
    /** Under -nosettings the rows kept in settings.json cannot change. */
    void disableNodeSettingControls();
    void showError(const QString& text);

    Ui::OptionsDialog* ui;
    ClientModel* m_client_model{nullptr};
    OptionsModel* m_model{nullptr};
    QDataWidgetMapper* m_mapper{nullptr};
    std::chrono::milliseconds m_restart_warning_interval{10000};
};

/** Adds the embedded, the system and the "Custom…" entry, and lets the preview follow the choice. */
void fillMoneyFontCombo(QComboBox* combo, QLabel* preview);
/** Selects the entry of the choice, inserting it at the top when missing; answers its index. */
int selectFontChoiceEntry(QComboBox* combo, const OptionsModel::FontChoice& choice);
/** The font combo's index handler: "Custom…" asks for a font, and a cancel goes back. */
void onMoneyFontIndexChanged(QComboBox* combo, QLabel* preview, int index);

#endif // ZELTAR_QT_OPTIONSDIALOG_H
