/*
 * Connects the window and the model once, at construction, and then has the model send its loaded
 * values through those connections. A click flips the model's ranging flag, and the window hears
 * back through the model's signals. Except for two blocking connections, a signal emitted in the
 * window's thread calls its slot directly and one from another thread is queued.
 */
#include "guicontroller.h"

#include <QVector>

#include "guimodel.h"
#include "guiwindow.h"

GuiController::GuiController(GuiWindow* window)
    : QObject(window), window_(window), model_(GuiModel::instance()) {
    // One controller per window: with a second, each click would flip ranging twice and leave it
    // unchanged.
    connect(window_, &GuiWindow::StartStopButtonClickSignal, model_, &GuiModel::ToogleRanging);
    // The button follows the reported streaming state, not the click itself.
    connect(model_, &GuiModel::StreamingStatusUpdate, window_, &GuiWindow::RangingButtonUpdateSlot);
    connect(model_, &GuiModel::ResolutionChanged, window_, &GuiWindow::ResolutionChangedSlot);
    connect(model_, &GuiModel::FramerateChanged, window_, &GuiWindow::FramerateChangedSlot);
    connect(model_, &GuiModel::GradientFarDistanceChanged, window_, &GuiWindow::GradientFarDistanceChangedSlot);
    connect(model_, &GuiModel::GradientMidDistanceChanged, window_, &GuiWindow::GradientMidDistanceChangedSlot);
    connect(model_, &GuiModel::GradientNearDistanceChanged, window_,
            &GuiWindow::GradientNearDistanceChangedSlot);
    connect(model_, &GuiModel::ConfidenceLevelChanged, window_, &GuiWindow::ConfidenceChangedSlot);
    // Levels arrive as int; the slots take them as double.
    connect(model_, &GuiModel::MinDistanceLevelChanged, window_, &GuiWindow::MinDistanceChangedSlot);
    connect(model_, &GuiModel::MaxDistanceLevelChanged, window_, &GuiWindow::MaxDistanceChangedSlot);
    connect(model_, &GuiModel::DepthScaleChangedSignal, window_, &GuiWindow::DepthScaleChangedSlot);
    connect(model_, &GuiModel::DepthOffsetChangedSignal, window_, &GuiWindow::DepthOffsetChangedSlot);
    connect(model_, &GuiModel::RecordingChangedSignal, window_, &GuiWindow::RecordingChangedSlot);
    // The capture thread emits these two and waits until the window has taken them.
    connect(model_, &GuiModel::Update2DViewSignal, window_, &GuiWindow::Update2DViewSlot,
            Qt::BlockingQueuedConnection);
    // A queued argument is copied by its registered type; without the registration Qt could not
    // deliver the counts.
    qRegisterMetaType<QVector<int>>("QVector<int>");
    // Emitting this from the window's own thread would deadlock, so setBinChartResults must be
    // called from another one.
    connect(model_, &GuiModel::BinChartResultsChanged, window_, &GuiWindow::BinChartResultsChangedSlot,
            Qt::BlockingQueuedConnection);
    // Last, because a signal emitted before its connection is lost.
    model_->announceState();
}
