// The status-bar label that names the unit amounts are shown in, with a menu to pick another.
// Made by the main window; it follows the options model, which stores the choice and tells every
// amount view. GUI thread only; the options model and platform style are not owned.
#ifndef ZELTAR_QT_UNITDISPLAYSTATUSBARCONTROL_H
#define ZELTAR_QT_UNITDISPLAYSTATUSBARCONTROL_H

#include <qt/zeltarunits.h>

#include <QLabel>
#include <QPoint>
#include <QString>

class OptionsModel;
class PlatformStyle;
class QAction;
class QEvent;
class QMenu;
class QMouseEvent;

class UnitDisplayStatusBarControl : public QLabel
{
    Q_OBJECT
public:
    explicit UnitDisplayStatusBarControl(const PlatformStyle* platformStyle);
    /** Null keeps the model set before. */
    void setOptionsModel(OptionsModel* optionsModel);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    OptionsModel* optionsModel{nullptr};
    QMenu* unitMenu{nullptr};
    const PlatformStyle* platformStyle;

    void onDisplayUnitsClicked(const QPoint& point);
    void createContextMenu();
    QString textStyleSheet() const;

private Q_SLOTS:
    void updateDisplayUnit(ZeltarUnit newUnits);
    void onMenuSelection(QAction* action);
};

#endif // ZELTAR_QT_UNITDISPLAYSTATUSBARCONTROL_H
