/*
 * Shows the model's recording and snapshot settings in a modal form and writes them back on
 * acceptance. editSettings is the whole cycle: it fills the widgets, runs the dialog and stores
 * the widgets' values only after Accepted, so a cancelled dialog leaves the model as it was. The
 * slots in between touch widgets alone.
 */
#include "saveoptionsdialog.h"

#include <QFileDialog>

#include "guimodel.h"
#include "ui_saveoptionsdialog.h"

namespace {

// A chosen folder replaces the line edit's text; a cancelled choice keeps it.
void browseInto(QWidget* parent, QLineEdit* edit, const QString& caption) {
    // The chooser opens at the folder now in the edit and returns an empty string when it is
    // cancelled.
    const QString dir = QFileDialog::getExistingDirectory(
        parent, caption, edit->text(),
        QFileDialog::DontResolveSymlinks | QFileDialog::DontUseNativeDialog);
    if (!dir.isEmpty()) edit->setText(dir);
}

}  // namespace

SaveOptionsDialog::SaveOptionsDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::SaveOptionsDialog) {
    ui->setupUi(this);
}

SaveOptionsDialog::~SaveOptionsDialog() { delete ui; }

bool SaveOptionsDialog::editSettings(GuiModel& model, QWidget* parent) {
    SaveOptionsDialog dialog(parent);
    dialog.fillFromModel(model);
    if (dialog.exec() != QDialog::Accepted) return false;
    dialog.storeIntoModel(model);
    return true;
}

void SaveOptionsDialog::fillFromModel(const GuiModel& model) {
    ui->recordingPath->setText(model.recordingDir.load());
    ui->recordingBasename->setText(model.recordingBasename.load());
    ui->recTimeStampCheckBox->setChecked(model.recordingUseTimestamp);
    ui->snapshotPath->setText(model.snapshotDir.load());
    ui->snapshotBasename->setText(model.snapshotBasename.load());
    ui->snapAutoNumberCheckBox->setChecked(model.snapshotAutoNumbering);
    ui->snapIndexRadioButton->setChecked(model.snapshotUseIndexing);
    // Set as the opposite of the index button, so the pair shows one choice; storeIntoModel
    // therefore reads the index button alone.
    ui->snapTimestampRadioButton->setChecked(!model.snapshotUseIndexing);
    ui->snapIndexSpinBox->setValue(model.snapshotIndex);
    ui->snapSaveDataCheckBox->setChecked(model.snapshotSaveData);
    ui->recordIQDataCheckBox->setChecked(model.recordIQData);
    ui->recordSensorDataCheckBox->setChecked(model.recordSensorData);
    // setChecked does not emit clicked, so the slot is called by hand; without it the numbering
    // widgets could show an enabled state that does not match the check box.
    on_snapAutoNumberCheckBox_clicked();
}

void SaveOptionsDialog::storeIntoModel(GuiModel& model) const {
    model.recordingDir.store(ui->recordingPath->text());
    model.recordingBasename.store(ui->recordingBasename->text());
    model.recordingUseTimestamp = ui->recTimeStampCheckBox->isChecked();
    model.snapshotDir.store(ui->snapshotPath->text());
    model.snapshotBasename.store(ui->snapshotBasename->text());
    model.snapshotAutoNumbering = ui->snapAutoNumberCheckBox->isChecked();
    model.snapshotUseIndexing = ui->snapIndexRadioButton->isChecked();
    model.snapshotIndex = ui->snapIndexSpinBox->value();
    model.snapshotSaveData = ui->snapSaveDataCheckBox->isChecked();
    model.recordIQData = ui->recordIQDataCheckBox->isChecked();
    model.recordSensorData = ui->recordSensorDataCheckBox->isChecked();
}

void SaveOptionsDialog::on_browseRecDirButton_clicked() {
    browseInto(this, ui->recordingPath, "Recording directory");
}

void SaveOptionsDialog::on_browseSnapDirButton_clicked() {
    browseInto(this, ui->snapshotPath, "Snapshots directory");
}

// The index and timestamp choices matter only with automatic numbering. Disabling them keeps their
// values, which storeIntoModel still saves.
void SaveOptionsDialog::on_snapAutoNumberCheckBox_clicked() {
    const bool on = ui->snapAutoNumberCheckBox->isChecked();
    ui->snapIndexRadioButton->setEnabled(on);
    ui->snapTimestampRadioButton->setEnabled(on);
    ui->snapIndexSpinBox->setEnabled(on);
}
