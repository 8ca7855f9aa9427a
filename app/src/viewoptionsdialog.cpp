/*
 * Ties the panel's check boxes and spin boxes to the process-wide GuiModel. The constructor copies
 * the model into the widgets; afterwards each slot copies its own widget back. The cross and
 * mirror slots also set sceneChanged so that the view repaints, while the dot-size slots only
 * store a value that the view reads at its next wheel zoom.
 */
#include "viewoptionsdialog.h"

#include <QSignalBlocker>

#include "guimodel.h"
#include "scene_points.h"
#include "ui_viewoptionsdialog.h"

ViewOptionsDialog::ViewOptionsDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::ViewOptionsDialog) {
    ui->setupUi(this);
    if (parent) move(parent->x() + parent->width() + 10, parent->y() + 10);
    const GuiModel& model = *GuiModel::instance();
    ui->showCrossCheckBox->setChecked(model.showCross);
    ui->mirrorPortraitModeCheckBox->setChecked(model.mirrorView);
    ui->autoDotScaleCheckBox->setChecked(model.dotAutoZoom);
    // Showing a setting must not write it back rounded to the box's decimals.
    const QSignalBlocker factor(ui->autoDotZoomFactorDoubleSpinBox);
    // setupUi has already connected the slots by name, so both blockers must outlive the two
    // setValue calls below.
    const QSignalBlocker ceil(ui->autoDotZoomCeilDoubleSpinBox);
    ui->autoDotZoomFactorDoubleSpinBox->setValue(model.dotAutoZoomFactor);
    ui->autoDotZoomCeilDoubleSpinBox->setValue(model.dotAutoZoomCeil);
}

ViewOptionsDialog::~ViewOptionsDialog() { delete ui; }

void ViewOptionsDialog::setHiddenKeepingGeometry(bool hide) {
    // The rectangle is read before hiding and put back before showing. Before the first hide it is
    // invalid, and the position from the constructor stands.
    if (hide)
        keptGeometry_ = geometry();
    else if (keptGeometry_.isValid())
        setGeometry(keptGeometry_);
    setVisible(!hide);
}

void ViewOptionsDialog::toggleShowCross() {
    // toggle() changes the box without emitting clicked, so the slot has to be called by hand.
    ui->showCrossCheckBox->toggle();
    on_showCrossCheckBox_clicked();
}

void ViewOptionsDialog::toggleMirror() {
    ui->mirrorPortraitModeCheckBox->toggle();
    on_mirrorPortraitModeCheckBox_clicked();
}

void ViewOptionsDialog::on_showCrossCheckBox_clicked() {
    GuiModel& model = *GuiModel::instance();
    model.showCross = ui->showCrossCheckBox->isChecked();
    // The next frame rebuilds the vertex array with or without the cross.
    SceneVertexArray::instance().invalidate();
    model.sceneChanged = true;
}

void ViewOptionsDialog::on_mirrorPortraitModeCheckBox_clicked() {
    GuiModel& model = *GuiModel::instance();
    model.mirrorView = ui->mirrorPortraitModeCheckBox->isChecked();
    model.sceneChanged = true;
}

void ViewOptionsDialog::on_autoDotScaleCheckBox_clicked() {
    GuiModel::instance()->dotAutoZoom = ui->autoDotScaleCheckBox->isChecked();
}

void ViewOptionsDialog::on_autoDotZoomCeilDoubleSpinBox_valueChanged(double aValue) {
    GuiModel::instance()->dotAutoZoomCeil = aValue;
}

void ViewOptionsDialog::on_autoDotZoomFactorDoubleSpinBox_valueChanged(double aValue) {
    GuiModel::instance()->dotAutoZoomFactor = aValue;
}
