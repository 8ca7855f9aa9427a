// Wires the main window to the application model: the start button to the
// ranging flag, the model's signals to the window's slots; then the model
// announces its state so the window shows what was loaded.
#pragma once

#include <QObject>

class GuiModel;
class GuiWindow;

class GuiController : public QObject {
    Q_OBJECT

public:
    // A child of the window: it serves that window only.
    explicit GuiController(GuiWindow* window);

private:
    GuiWindow* window_;
    GuiModel* model_;
};
