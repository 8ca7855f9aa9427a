/*
 * Events only mark entries in the key and button tables, and update() ages those marks, so a press
 * reads Pressed after one update and Held after the next. The same update moves the position, from
 * the replay or the cursor, and takes the delta.
 */
#include "input_state.h"

#include <algorithm>

#include "cursor_position.h"

InputState& InputState::instance() {
    static InputState state;
    return state;
}

void InputState::press(Table& table, int code) {
    const auto found = std::find_if(table.begin(), table.end(), [code](const auto& e) { return e.first == code; });
    if (found == table.end()) table.emplace_back(code, PressSeen);
}

void InputState::release(Table& table, int code) {
    // A release before the next update overwrites PressSeen, so a quick tap goes to Released
    // without ever reading Pressed.
    for (auto& entry : table)
        if (entry.first == code) entry.second = ReleaseSeen;
}

InputState::State InputState::stateOf(const Table& table, int code) {
    for (const auto& entry : table)
        if (entry.first == code) return entry.second;
    return Up;
}

void InputState::advance(Table& table) {
    // Erasing comes first: after the moves, it would drop an entry in the very update that made it
    // Released, before a reader saw it.
    table.erase(std::remove_if(table.begin(), table.end(), [](const auto& e) { return e.second == Released; }),
                table.end());
    for (auto& entry : table) {
        switch (entry.second) {
            case PressSeen: entry.second = Pressed; break;
            case Pressed: entry.second = Held; break;
            case ReleaseSeen: entry.second = Released; break;
            default: break;
        }
    }
}

void InputState::clear() {
    keys_.clear();
    buttons_.clear();
}

void InputState::update() {
    previous_ = position_;
    if (animation_ && animation_->paused()) {
        delta_ = QPoint();
        return;
    }
    // The replay runs before the tables advance, so its presses and releases count in this update.
    if (!animation_ || !animation_->replay(*this)) position_ = cursorPosition();
    advance(keys_);
    advance(buttons_);
    delta_ = position_ - previous_;
    if (animation_) animation_->record(*this);
}
