#include "sigslot.h"

#include <utility>

namespace sigslot {

has_slots::~has_slots() { disconnect_all(); }

void has_slots::signal_connect(internal::_signal_base_lo* sender) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    senders_.insert(sender);
}

void has_slots::signal_disconnect(internal::_signal_base_lo* sender) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    senders_.erase(sender);
}

void has_slots::disconnect_all() {
    // The set is taken out under the receiver's mutex and the signals are
    // visited without it: an emission holds its signal's mutex while it takes
    // the receiver's, so holding both here in the other order could deadlock.
    std::set<internal::_signal_base_lo*> senders;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        senders.swap(senders_);
    }
    for (internal::_signal_base_lo* sender : senders) sender->slot_disconnect(this);
}

}  // namespace sigslot
