// Sits between the application model, the 3-D scene and the capture thread:
// starts and stops capture as the model's ranging flag asks, and runs the
// scene processing of each frame the capture thread hands to the display.
#pragma once

#include <QObject>
#include <QString>
#include <QVector2D>

#include <memory>

class CFrameData;
class CThreadCaptureMirova;
class SceneProcessing;

class CameraMirova : public QObject {
    Q_OBJECT

public:
    static const char* const kStartErrorText;
    // The start's message box: the cause in place of the hardware hint, when
    // known, said to be the board's not answering when it is.
    static QString startErrorText(const QString& cause, bool unreached = false);

    // The scene is the OpenGL view's; it outlives this object.
    explicit CameraMirova(SceneProcessing* scene, QObject* parent = nullptr);
    ~CameraMirova() override;

    // Creates the capture-thread object once and connects it.
    void initCaptureThread();
    CThreadCaptureMirova* captureThread() const { return capture_.get(); }

signals:
    void stopCaptureThread();
    void StreamingStateUpdateSignal(bool on);
    void FrameCompleted(const CFrameData* frame);
    // A start ended by a cancel, a stop or a close: no failure of the hardware.
    void startCancelled();

public slots:
    // Capture thread: the scene processes the frame, then the display is done with it.
    void onNewData(const CFrameData* frame);
    // Stops capture when it is running; otherwise starts it when the model's
    // ranging flag asks for it (a flag cleared while nothing runs starts nothing).
    void onIsRangingChange();
    void ThreadCaptureStop();
    void onChangeMaxDistance(int level);
    void onResolutionChanged(const QVector2D& resolution);
    void ThreadInitSensorFinished();
    void onSaveAsFile(const QString& baseName);

private:
    SceneProcessing* scene_;  // not owned
    std::unique_ptr<CThreadCaptureMirova> capture_;
};
