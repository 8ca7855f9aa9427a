#include "view_animation.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cursor_position.h"
#include "keyboard_modifiers.h"
#include "regular_file.h"
#include "tick_count.h"

namespace {

// "x=12" -> 12 for the prefix "x="; a part without the prefix reads as 0.
// False when the number after the prefix is not one (or out of range).
bool coordinateAfter(const QString& part, const QString& prefix, int* value) {
    const int at = part.indexOf(prefix);
    if (at < 0) {
        *value = 0;
        return true;
    }
    bool ok = false;
    *value = part.mid(at + prefix.size()).toInt(&ok, 10);
    return ok;
}

// One line of the file without its line end. A line longer than maxBytes is
// read in pieces and dropped: it comes back empty, and *tooLong says so.
// Stops at *budget bytes read in all; nullopt at the end.
std::optional<QByteArray> readBoundedLine(QIODevice& file, int maxBytes, int64_t* budget, bool* tooLong) {
    *tooLong = false;
    if (*budget <= 0 || file.atEnd()) return std::nullopt;
    QByteArray line = file.readLine(std::min<int64_t>(maxBytes + 1, *budget + 1));
    *budget -= line.size();
    const bool whole = line.endsWith('\n') || file.atEnd();
    if (!whole) {
        // A longer line: skipped in pieces, never held.
        char piece[4096];
        for (;;) {
            if (*budget <= 0) break;
            const qint64 got = file.readLine(piece, std::min<int64_t>(sizeof piece, *budget + 1));
            if (got <= 0) break;
            *budget -= got;
            if (piece[got - 1] == '\n') break;
        }
        *tooLong = true;
        return QByteArray();
    }
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    return line;
}

bool isDown(InputState::State state) {
    return state == InputState::PressSeen || state == InputState::Pressed || state == InputState::Held;
}

// Replay marks a button or key released once: marking an entry that is on its
// way out again would keep it in the table, and the next press of the replay
// would then never be seen.
void releaseButtonIfDown(InputState& in, Qt::MouseButton button) {
    if (isDown(in.buttonState(button))) in.releaseButton(button);
}

}  // namespace

ViewAnimation& ViewAnimation::instance() {
    static ViewAnimation animation;
    return animation;
}

QString ViewAnimation::filePath(const QString& name) { return QString(kFolder) + '/' + name; }

AnimEvent ViewAnimation::parseAnimLine(const QString& line, QString* why) {
    const auto malformed = [why](const QString& reason) {
        if (why) *why = reason;
        return AnimEvent();
    };
    const QStringList parts = line.split(' ', Qt::KeepEmptyParts);
    if (parts.size() <= 3) return malformed("is not \"<delay> <button> x=<x> y=<y>\"");
    AnimEvent event;
    bool ok = false;
    event.delay = parts[0].toULongLong(&ok, 10);
    if (!ok) return malformed("does not begin with a delay in ms");
    if (event.delay > kMaxDelayMs) return malformed(QString("has a delay above %1 ms").arg(kMaxDelayMs));
    if (parts[1].contains("LeftButton"))
        event.button = 1;
    else if (parts[1].contains("RightButton"))
        event.button = 2;
    if (line.contains("Control")) event.key = Qt::Key_Control;
    if (!coordinateAfter(parts[2], "x=", &event.x) || !coordinateAfter(parts[3], "y=", &event.y))
        return malformed("has a position that is not a number");
    return event;
}

void ViewAnimation::command(view_preset_state_t state) {
    switch (state) {
        case VIEW_PRESET_RECORD: startAnimRecording(filePath(kRecordingName)); break;
        case VIEW_PRESET_PLAY: loadAnimFile(filePath(GuiModel::instance()->animationFileName.load())); break;
        case VIEW_PRESET_PAUSE:
            if (playing_ || recording_) paused_ = !paused_;
            break;
        case VIEW_PRESET_STOP: stopAnim(); break;
    }
}

bool ViewAnimation::startAnimRecording(const QString& path) {
    if (file_.isOpen()) file_.close();
    recording_ = false;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.path())) {
        failRecording(QString("Cannot record the view animation: the folder %1 cannot be created")
                          .arg(QDir::toNativeSeparators(info.absolutePath())));
        return false;
    }
    // The program's own file, rewritten; never a FIFO (which would hold the
    // GUI) or a device put in its place.
    int fd = -1;
    std::string why;
    if (fileio::RewriteRegularFile(QFile::encodeName(path).toStdString(), fd, why) != fileio::FileWrite::kOpened) {
        failRecording(QString("Cannot record the view animation: %1 cannot be opened (%2)")
                          .arg(QDir::toNativeSeparators(info.absoluteFilePath()), QString::fromStdString(why)));
        return false;
    }
    file_.setFileName(path);
    if (!file_.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        failRecording(QString("Cannot record the view animation: %1 cannot be opened (%2)")
                          .arg(QDir::toNativeSeparators(info.absoluteFilePath()), file_.errorString()));
        return false;
    }
    recording_ = true;
    lastEventMs_ = tickCount64();
    const QPoint at = cursorPosition();
    QByteArray head = QByteArray(kFileMarker) + '\n';
    head += "1 LeftButton x=" + QByteArray::number(at.x()) + " y=" + QByteArray::number(at.y()) + '\n';
    if (file_.write(head) != head.size() || !file_.flush()) {
        failRecording(QString("Cannot write the view animation %1 (%2)")
                          .arg(QDir::toNativeSeparators(info.absoluteFilePath()), file_.errorString()));
        return false;
    }
    return true;
}

void ViewAnimation::writeAnimEvent(const InputState& state) {
    const Qt::KeyboardModifiers modifiers = queryKeyboardModifiers();
    if (modifiers & Qt::AltModifier) return;
    const bool left = state.buttonHeld(Qt::LeftButton);
    if (!left && !state.buttonHeld(Qt::RightButton)) return;
    const uint64_t now = tickCount64();
    // A longer gap would make the line unreadable: the replay waits the longest delay a file may hold.
    const uint64_t delay = std::min(now >= lastEventMs_ ? now - lastEventMs_ : 0, kMaxDelayMs);
    const QPoint at = state.position();
    QByteArray line = QByteArray::number(qulonglong(delay));
    line += left ? " LeftButton" : " RightButton";
    line += " x=" + QByteArray::number(at.x()) + " y=" + QByteArray::number(at.y());
    line += (modifiers & Qt::ControlModifier) ? " Control\n" : " \n";
    if (file_.write(line) != line.size() || !file_.flush()) {
        failRecording(QString("Cannot write the view animation %1 (%2)")
                          .arg(QDir::toNativeSeparators(QFileInfo(file_).absoluteFilePath()), file_.errorString()));
        return;
    }
    lastEventMs_ = now;
}

void ViewAnimation::failRecording(const QString& message) {
    LOG(ERROR) << message.toStdString();
    if (file_.isOpen()) file_.close();
    recording_ = false;
    Q_EMIT recordingFailed(message);
}

void ViewAnimation::tellPlayback(const QString& message) {
    LOG(ERROR) << message.toStdString();
    Q_EMIT playbackMessage(message);
}

void ViewAnimation::loadAnimFile(const QString& path) {
    if (paused_) {
        paused_ = false;
        return;
    }
    // Read on the GUI thread: only a bounded regular file, never a FIFO or a
    // device that would hold it or feed it without end.
    int fd = -1;
    std::string why;
    if (fileio::OpenRegularFile(QFile::encodeName(path).toStdString(), uint64_t(kMaxFileBytes), fd, why) !=
        fileio::FileRead::kRead) {
        playing_ = false;
        tellPlayback(QString("Cannot play the view animation %1: %2").arg(path, QString::fromStdString(why)));
        return;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        playing_ = false;
        tellPlayback(QString("Cannot play the view animation %1: %2").arg(path, file.errorString()));
        return;
    }
    loadAnimFile(file, path);
}

void ViewAnimation::loadAnimFile(QIODevice& file, const QString& name) {
    int64_t budget = kMaxFileBytes;
    bool tooLong = false;
    const std::optional<QByteArray> marker = readBoundedLine(file, kMaxLineBytes, &budget, &tooLong);
    if (!marker || !marker->contains(kFileMarker)) {
        playing_ = false;
        tellPlayback(QString("%1 is not a view animation: its first line lacks \"%2\"").arg(name, kFileMarker));
        return;
    }
    nextDueMs_ = 0;
    events_.clear();
    index_ = -1;
    // Malformed lines are told once, by the first of them and their count.
    int64_t lineNumber = 1, malformed = 0;
    QString firstFault;
    while (const std::optional<QByteArray> line = readBoundedLine(file, kMaxLineBytes, &budget, &tooLong)) {
        ++lineNumber;
        QString why = tooLong ? QString("is longer than %1 bytes").arg(kMaxLineBytes) : QString();
        events_.push_back(tooLong ? AnimEvent() : parseAnimLine(QString::fromLatin1(*line), &why));
        if (!why.isEmpty() && malformed++ == 0) firstFault = QString("line %1 %2").arg(lineNumber).arg(why);
    }
    if (malformed > 1)
        firstFault += QString(", and %1 more malformed line%2").arg(malformed - 1).arg(malformed > 2 ? "s" : "");
    InputState::instance().clear();
    playing_ = true;
    if (events_.empty()) {
        tellPlayback(QString("The view animation %1 holds no events").arg(name));
    } else if (malformed == int64_t(events_.size())) {
        // Nothing but default events: played as a file without events.
        events_.clear();
        tellPlayback(QString("The view animation %1 holds no events it can play: %2").arg(name, firstFault));
    } else if (malformed > 0) {
        tellPlayback(QString("Part of the view animation %1 cannot be played: %2").arg(name, firstFault));
    }
}

void ViewAnimation::playAnimStep(InputState& in) {
    const int64_t n = int64_t(events_.size());
    if (n == 0) return;
    auto next = [n](int64_t i) { return size_t(i + 1 >= n ? 0 : i + 1); };  // after the last: the first
    const uint64_t now = tickCount64();
    const bool due = now >= nextDueMs_;
    if (due) {
        index_ = int64_t(next(index_));
        startMs_ = now;
        nextDueMs_ = now + events_[next(index_)].delay;
    }
    const AnimEvent& c = events_[size_t(index_)];
    const AnimEvent& f = events_[next(index_)];
    QPoint position(c.x, c.y);
    // Between two events the position moves on over the following delay
    // (not due yet, so that delay is above 0).
    if (!due && f.delay > 0) {
        const double t = double(now - startMs_) / double(f.delay);
        position = QPoint(int((double(f.x) - c.x) * t + c.x), int((double(f.y) - c.y) * t + c.y));
    }
    if (c.button == 1) {
        in.pressButton(Qt::LeftButton);
        // By hand the right drag ended before the left one began.
        releaseButtonIfDown(in, Qt::RightButton);
    } else {
        releaseButtonIfDown(in, Qt::LeftButton);
        if (c.button == 2)
            in.pressButton(Qt::RightButton);
        else
            releaseButtonIfDown(in, Qt::RightButton);
    }
    if (c.key == Qt::Key_Control)
        in.pressKey(Qt::Key_Control);
    else if (isDown(in.keyState(Qt::Key_Control)))
        in.releaseKey(Qt::Key_Control);
    in.setPosition(position);
}

void ViewAnimation::stopAnim() {
    if (file_.isOpen()) file_.close();
    InputState::instance().clear();
    recording_ = playing_ = paused_ = false;
}

bool ViewAnimation::replay(InputState& state) {
    if (!playing_ || paused_) return false;
    playAnimStep(state);
    return true;
}

void ViewAnimation::record(const InputState& state) {
    if (recording_ && !paused_) writeAnimEvent(state);
}
