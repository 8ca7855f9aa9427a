// The options panel of the 3-D view: axis cross, mirror and automatic dot
// size. Created once with the main window and only hidden and shown.
#pragma once

#include <QDialog>
#include <QRect>

namespace Ui {
class ViewOptionsDialog;
}

class ViewOptionsDialog : public QDialog {
    Q_OBJECT

public:
    // Placed beside the parent, to its right.
    explicit ViewOptionsDialog(QWidget* parent = nullptr);
    ~ViewOptionsDialog() override;

    // Shows or hides the panel where it was last shown.
    void setHiddenKeepingGeometry(bool hide);
    // The keyboard shortcuts of the main window: as a click on the check box.
    void toggleShowCross();
    void toggleMirror();

private slots:
    void on_showCrossCheckBox_clicked();
    void on_mirrorPortraitModeCheckBox_clicked();
    void on_autoDotScaleCheckBox_clicked();
    void on_autoDotZoomCeilDoubleSpinBox_valueChanged(double aValue);
    void on_autoDotZoomFactorDoubleSpinBox_valueChanged(double aValue);

private:
    Ui::ViewOptionsDialog* ui;
    QRect keptGeometry_;
};
