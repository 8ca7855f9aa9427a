// The keyboard and mouse state that the 3-D view acts on every 8 ms, shared by
// the whole process: real input events and a replayed view animation both
// feed it, and the view turns and pans from it the same way for both.
#pragma once

#include <QPoint>
#include <Qt>

#include <utility>
#include <vector>

#include "guimodel.h"

class InputState;

// What a view animation does inside the input update. The animation code
// installs one (InputState::setAnimation); without it the update reads the
// real cursor and nothing is recorded.
class InputAnimation {
public:
    virtual ~InputAnimation() = default;
    // A command of the view-animation control: record, play, pause, stop.
    virtual void command(view_preset_state_t state) = 0;
    // While paused the update only zeroes the mouse delta.
    virtual bool paused() const = 0;
    // While playing: puts the replayed position, buttons and Control key into
    // the state (setPosition, pressButton/releaseButton, pressKey/releaseKey)
    // and returns true. Otherwise returns false and the cursor is read.
    virtual bool replay(InputState& state) = 0;
    // At the end of every update that is not paused (tables and delta
    // already moved on): writes an event while recording.
    virtual void record(const InputState& state) = 0;
};

class InputState {
public:
    // Entry states. A code that is not in its table is Up.
    enum State : int {
        Up = 0,
        PressSeen = 1,    // press event since the last update
        ReleaseSeen = 2,  // release event since the last update
        Pressed = 3,      // pressed this update
        Held = 4,
        Released = 5,     // released this update
    };

    static InputState& instance();

    // Events. A press adds the code with PressSeen unless it is already in
    // the table (in any state); a release gives a present entry ReleaseSeen.
    void pressKey(int key) { press(keys_, key); }
    void releaseKey(int key) { release(keys_, key); }
    void pressButton(Qt::MouseButton button) { press(buttons_, int(button)); }
    void releaseButton(Qt::MouseButton button) { release(buttons_, int(button)); }
    // Empties both tables (an animation starts or stops).
    void clear();

    State keyState(int key) const { return stateOf(keys_, key); }
    State buttonState(Qt::MouseButton button) const { return stateOf(buttons_, int(button)); }
    bool keyHeld(int key) const { return keyState(key) == Held; }
    bool buttonHeld(Qt::MouseButton button) const { return buttonState(button) == Held; }

    // Screen coordinates; the delta is current - previous of the last update.
    QPoint position() const { return position_; }
    QPoint previousPosition() const { return previous_; }
    QPoint delta() const { return delta_; }
    // The replay step's position for this update.
    void setPosition(const QPoint& position) { position_ = position; }

    // One step, first thing in every update of the view: the position moves
    // on (cursor or replay), each table drops its Released entries and moves
    // PressSeen to Pressed, Pressed to Held and ReleaseSeen to Released, and
    // the delta is taken. While an animation is paused only the delta changes
    // (to zero).
    void update();

    // Not owned; nullptr removes it.
    void setAnimation(InputAnimation* animation) { animation_ = animation; }
    InputAnimation* animation() const { return animation_; }

private:
    using Table = std::vector<std::pair<int, State>>;  // insertion order
    static void press(Table& table, int code);
    static void release(Table& table, int code);
    static State stateOf(const Table& table, int code);
    static void advance(Table& table);

    Table keys_, buttons_;
    QPoint position_, previous_, delta_;
    InputAnimation* animation_ = nullptr;
};
