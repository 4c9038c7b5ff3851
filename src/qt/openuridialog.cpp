// The open-URI dialog: refuses a text the URI parser does not accept by marking the field.
#include <qt/openuridialog.h>
#include <qt/forms/ui_openuridialog.h>

#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsrecipient.h>

#include <QEvent>

namespace {
// OK closes the dialog only when GUIUtil::parseUri takes the text in the field; uriText() then
// hands out that text exactly as typed.
const QString PASTE_ICON{QStringLiteral(":/icons/editpaste")};
} // namespace

OpenURIDialog::OpenURIDialog(const PlatformStyle* platformStyle, QWidget* parent)
    : QDialog(parent, Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::OpenURIDialog),
      m_platform_style(platformStyle)
{
    m_ui->setupUi(this);
    m_ui->pasteButton->setIcon(m_platform_style->singleColorIconFromFile(PASTE_ICON));
    connect(m_ui->pasteButton, &QToolButton::clicked, m_ui->uriEdit, &QLineEdit::paste);
    GUIUtil::addCloseShortcut(this);
}

OpenURIDialog::~OpenURIDialog()
{
    delete m_ui;
}

QString OpenURIDialog::uriText() const
{
    return m_ui->uriEdit->text();
}

void OpenURIDialog::accept()
{
    // The parsed recipient is thrown away: only the parser's verdict counts here.
    SendCoinsRecipient scratch;
    if (GUIUtil::parseUri(uriText(), &scratch)) {
        QDialog::accept();
    } else {
        m_ui->uriEdit->setValid(false);
    }
}

void OpenURIDialog::changeEvent(QEvent* e)
{
    // The icon was coloured for the palette in force when it was made, so a theme switch while the
    // dialog is open needs a new one.
    if (e->type() == QEvent::PaletteChange) {
        m_ui->pasteButton->setIcon(m_platform_style->singleColorIconFromFile(PASTE_ICON));
    }
    QDialog::changeEvent(e);
}
