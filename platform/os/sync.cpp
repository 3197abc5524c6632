#include "platform/os/sync.h"

#include <chrono>

namespace os {

void Event::Set() {
    // Notify under the lock: a waiter may destroy the event as soon as it wakes.
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
    if (manual_) cv_.notify_all(); else cv_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> g(m_);
    set_ = false;
}

bool Event::IsSet() {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

bool Event::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> l(m_);
    if (ms == kInfinite) {
        cv_.wait(l, [this] { return set_; });
    } else if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return set_; })) {
        return false;
    }
    if (!manual_) set_ = false;
    return true;
}

}  // namespace os
