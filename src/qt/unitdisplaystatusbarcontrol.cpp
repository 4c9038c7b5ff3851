// The status bar's unit label and its menu.
#include <qt/unitdisplaystatusbarcontrol.h>

#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>

#include <QAction>
#include <QEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>

UnitDisplayStatusBarControl::UnitDisplayStatusBarControl(const PlatformStyle* platformStyle)
    : platformStyle{platformStyle}
{
    createContextMenu();
    setToolTip(tr("Unit to show amounts in. Click to select another unit."));
    const QFontMetrics metrics{font()};
    int max_width{0};
    for (const ZeltarUnit unit : ZeltarUnits::availableUnitList()) {
        max_width = std::max(max_width, GUIUtil::textAdvanceWidth(metrics, ZeltarUnits::unitLongName(unit)));
    }
    setMinimumSize(max_width, 0);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleSheet(textStyleSheet());
}

QString UnitDisplayStatusBarControl::textStyleSheet() const
{
    return QStringLiteral("QLabel { color : %1 }").arg(platformStyle->singleColor().name());
}

void UnitDisplayStatusBarControl::mousePressEvent(QMouseEvent* event)
{
    onDisplayUnitsClicked(event->position().toPoint());
}

void UnitDisplayStatusBarControl::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        const QString style{textStyleSheet()};
        if (style != styleSheet()) setStyleSheet(style);
    }
    QLabel::changeEvent(e);
}

void UnitDisplayStatusBarControl::createContextMenu()
{
    unitMenu = new QMenu(this);
    for (const ZeltarUnit unit : ZeltarUnits::availableUnitList()) {
        QAction* entry{new QAction(ZeltarUnits::unitLongName(unit), this)};
        entry->setData(QVariant::fromValue(unit));
        unitMenu->addAction(entry);
    }
    connect(unitMenu, &QMenu::triggered, this, &UnitDisplayStatusBarControl::onMenuSelection);
}

void UnitDisplayStatusBarControl::setOptionsModel(OptionsModel* model)
{
    if (!model) return;
    optionsModel = model;
    connect(optionsModel, &OptionsModel::displayUnitChanged, this, &UnitDisplayStatusBarControl::updateDisplayUnit);
    updateDisplayUnit(optionsModel->displayUnit());
}

void UnitDisplayStatusBarControl::updateDisplayUnit(ZeltarUnit newUnits)
{
    setText(ZeltarUnits::unitLongName(newUnits));
}

void UnitDisplayStatusBarControl::onDisplayUnitsClicked(const QPoint& point)
{
    unitMenu->exec(mapToGlobal(point));
}

void UnitDisplayStatusBarControl::onMenuSelection(QAction* action)
{
    if (action && optionsModel) optionsModel->changeDisplayUnit(action->data());
}
