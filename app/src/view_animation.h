// View animations: mouse drags on the 3-D view recorded into a small text
// file and fed back, in a loop, into the view's input state, so that the view
// turns and pans as it did by hand while live frames keep arriving.
//
// The file: a first line holding "Ovidex anim file", then one line per event,
//   <delay ms> LeftButton|RightButton x=<x> y=<y>[ Control| ]
// written and read in the C locale. Everything runs in the GUI thread, inside
// the 3-D view's 8-ms update.
#pragma once

#include <QFile>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <Qt>

#include <cstdint>
#include <vector>

#include "input_state.h"

// One recorded event.
struct AnimEvent {
    uint64_t delay = 0;          // ms since the previous event
    int button = 0;              // 0 none, 1 left, 2 right
    int x = 0, y = 0;            // mouse position, screen coordinates
    int key = Qt::Key_unknown;   // Qt::Key_Control when Control was held

    bool operator==(const AnimEvent& o) const {
        return delay == o.delay && button == o.button && x == o.x && y == o.y && key == o.key;
    }
};

class ViewAnimation : public QObject, public InputAnimation {
    Q_OBJECT

public:
    static constexpr const char* kFileMarker = "Ovidex anim file";
    static constexpr const char* kFolder = "Anims";
    static constexpr const char* kRecordingName = "Custom";
    // Longest delay a file may give: a longer one would hold playback for
    // hours, so its line counts as malformed.
    static constexpr uint64_t kMaxDelayMs = 3600000;
    // Largest file played: half an hour of dragging at the view's update rate.
    static constexpr int64_t kMaxFileBytes = 8 << 20;
    // Longest line read: a recorded line is below 64 bytes; a longer one
    // counts as malformed, and only this much of it is held.
    static constexpr int kMaxLineBytes = 256;

    // The process's animation state.
    static ViewAnimation& instance();

    // "Anims/<name>".
    static QString filePath(const QString& name);

    // One event line; a malformed line gives the default event (no button,
    // position 0, 0, no key), and why tells what is wrong with it ("has a
    // delay above ...", to follow "line <n> ").
    static AnimEvent parseAnimLine(const QString& line, QString* why = nullptr);

    // Record, play, pause (toggle while playing or recording) and stop; play
    // takes the model's animation file name.
    void command(view_preset_state_t state) override;

    // Starts a recording into the file (replaced when it is a regular file),
    // creating its folder; the header and the first event are written at
    // once. When the file cannot be opened, or something else than a regular
    // file has its name, says so (log and recordingFailed) and stays stopped.
    bool startAnimRecording(const QString& path);
    // Appends the event of this update while a button is held and Alt is not.
    void writeAnimEvent(const InputState& state);
    // Loads the file and plays it from its first event; while paused only
    // resumes. A file that cannot be opened, is not a regular file of at most
    // kMaxFileBytes or lacks the marker leaves playback off; that, a file
    // without events, one of malformed lines only (played as one without
    // events) and one with some malformed lines, is said once (log and
    // playbackMessage).
    void loadAnimFile(const QString& path);
    // The same from an open file: the marker line, then the events (at most
    // kMaxFileBytes are read). The name is the file's in the messages.
    void loadAnimFile(QIODevice& file, const QString& name = QString());
    // One replay step: position, buttons and Control key of this update.
    void playAnimStep(InputState& state);
    // Ends recording and playback.
    void stopAnim();

    bool playing() const { return playing_; }
    bool recording() const { return recording_; }
    bool paused() const override { return paused_; }
    const std::vector<AnimEvent>& events() const { return events_; }
    // The event being played, -1 before the first.
    int64_t currentIndex() const { return index_; }

    // InputAnimation: the replay and recording hooks of the input update.
    bool replay(InputState& state) override;
    void record(const InputState& state) override;

signals:
    // A recording could not be started or written; the text says why.
    void recordingFailed(const QString& message);
    // A file to play gave nothing to play (playing() tells whether playback
    // goes on); the text says why.
    void playbackMessage(const QString& message);

private:
    ViewAnimation() = default;
    void failRecording(const QString& message);
    void tellPlayback(const QString& message);

    std::vector<AnimEvent> events_;
    int64_t index_ = -1;
    uint64_t startMs_ = 0;    // the current event began (monotonic ms)
    uint64_t nextDueMs_ = 0;  // the following event is due
    QFile file_;              // the recording
    uint64_t lastEventMs_ = 0;
    bool playing_ = false, recording_ = false, paused_ = false;
};
