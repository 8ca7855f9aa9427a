// Modal dialog for the recording and snapshot settings.
#pragma once

#include <QDialog>

class GuiModel;

namespace Ui {
class SaveOptionsDialog;
}

class SaveOptionsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SaveOptionsDialog(QWidget* parent = nullptr);
    ~SaveOptionsDialog() override;

    // Runs the dialog modally on the model's eleven recording and snapshot
    // settings: they change only when it is accepted. Whether it was.
    static bool editSettings(GuiModel& model, QWidget* parent);

    // The settings into the widgets, and back.
    void fillFromModel(const GuiModel& model);
    void storeIntoModel(GuiModel& model) const;

private slots:
    void on_browseRecDirButton_clicked();
    void on_browseSnapDirButton_clicked();
    void on_snapAutoNumberCheckBox_clicked();

private:
    Ui::SaveOptionsDialog* ui;
};
