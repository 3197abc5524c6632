#pragma once
// A descriptor that a poll() wait can include so that another thread can end
// the wait early. Signals coalesce: any number of Signal calls before the next
// Consume make the descriptor readable once.
#include <atomic>

namespace os {

class WakeupFd {
public:
    WakeupFd();
    ~WakeupFd();
    WakeupFd(const WakeupFd&) = delete;
    WakeupFd& operator=(const WakeupFd&) = delete;

    // The descriptor to watch for POLLIN; -1 when it could not be made.
    int Fd() const { return fd_; }
    // Makes the descriptor readable; callable from any thread.
    void Signal();
    // Makes it unreadable again; called by the waiting thread after its wait.
    void Consume();

private:
    int fd_;
    std::atomic<bool> pending_{false};
};

}  // namespace os
