// The framework's signals and slots. A signal is a list of callables, each
// tied to a receiver; emitting calls them one after the other on the emitting
// thread. Whichever end is destroyed first cuts the connections.
//
// Lock order: a signal's mutex before a receiver's. A receiver never holds its
// own mutex while it takes a signal's, so it may be destroyed on one thread
// while another thread emits a signal it is connected to (the emission
// finishes first). A signal must not be destroyed while a receiver connected
// to it is being destroyed on another thread.
#pragma once

#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <set>

namespace sigslot {

class has_slots;

namespace internal {

class _signal_base_lo {
public:
    _signal_base_lo() = default;
    _signal_base_lo(const _signal_base_lo&) = delete;
    _signal_base_lo& operator=(const _signal_base_lo&) = delete;
    virtual ~_signal_base_lo() = default;

    // Removes every connection to the receiver.
    virtual void slot_disconnect(has_slots* receiver) = 0;

protected:
    std::recursive_mutex mutex_;
};

}  // namespace internal

// Base of receivers: remembers the signals connected to it.
class has_slots {
public:
    has_slots() = default;
    has_slots(const has_slots&) = delete;
    has_slots& operator=(const has_slots&) = delete;
    virtual ~has_slots();

    void signal_connect(internal::_signal_base_lo* sender);
    void signal_disconnect(internal::_signal_base_lo* sender);
    // Cuts every connection to this receiver; waits for emissions running on
    // other threads to finish.
    void disconnect_all();

private:
    std::recursive_mutex mutex_;
    std::set<internal::_signal_base_lo*> senders_;
};

namespace internal {

template <typename T>
class _signal_base : public _signal_base_lo {
public:
    ~_signal_base() override { disconnect_all(); }

    void slot_disconnect(has_slots* receiver) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->receiver != receiver) {
                ++it;
            } else if (emit_depth_ > 0) {
                // Disconnected from within a slot on the emitting thread: the
                // walk still holds iterators, so the record goes after it.
                (*it)->receiver = nullptr;
                (*it)->pending_removal = true;
                purge_pending_ = true;
                ++it;
            } else {
                it = connections_.erase(it);
            }
        }
    }

    void disconnect_all() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& c : connections_)
            if (c->receiver) c->receiver->signal_disconnect(this);
        connections_.clear();
    }

protected:
    struct connection {
        int one_shot;           // non-zero: removed after its first call
        bool pending_removal;
        has_slots* receiver;    // not owned
        std::function<void(T)> slot;
    };

    // Runs the connections present when the emission starts; connections
    // made meanwhile wait for the next emission.
    void emit_to_all(T& value) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (connections_.empty()) return;
        struct Depth {
            _signal_base& s;
            explicit Depth(_signal_base& s) : s(s) { ++s.emit_depth_; }
            ~Depth() {
                if (--s.emit_depth_ == 0 && s.purge_pending_) s.purge();
            }
        } depth(*this);
        const auto last = std::prev(connections_.end());
        for (auto it = connections_.begin();; ++it) {
            connection& c = **it;
            if (!c.pending_removal) {
                if (c.one_shot) {
                    c.pending_removal = true;
                    purge_pending_ = true;
                }
                c.slot(value);  // a by-value slot gets its own copy
            }
            if (it == last) break;
        }
    }

    std::list<std::unique_ptr<connection>> connections_;

private:
    // Removes the records marked during emissions; a receiver left without
    // any connection to this signal forgets it.
    void purge() {
        purge_pending_ = false;
        std::set<has_slots*> left;
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->pending_removal) {
                if ((*it)->receiver) left.insert((*it)->receiver);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& c : connections_) left.erase(c->receiver);
        for (has_slots* r : left) r->signal_disconnect(this);
    }

    int emit_depth_ = 0;
    bool purge_pending_ = false;
};

}  // namespace internal

template <typename T>
class signal : public internal::_signal_base<T> {
    using base = internal::_signal_base<T>;

public:
    // A receiver connected twice is called twice per emission.
    void connect(has_slots* receiver, std::function<void(T)> slot, int one_shot = 0) {
        std::lock_guard<std::recursive_mutex> lock(this->mutex_);
        this->connections_.push_back(std::unique_ptr<typename base::connection>(
            new typename base::connection{one_shot, false, receiver, std::move(slot)}));
        if (receiver) receiver->signal_connect(this);
    }

    // Calls every connection on this thread, under the signal's mutex: a
    // second thread emitting waits until this emission has returned. An
    // empty callable throws std::bad_function_call out of the emission.
    void emit(T value) { this->emit_to_all(value); }
};

}  // namespace sigslot
