#pragma once
// A descriptor that a poll() wait can include so that another thread can end
// the wait early. Signals coalesce: any number of Signal calls before the next
// Consume make the descriptor readable once.
#include <atomic>
#include <cstdint>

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
    // For a waiter that watches the descriptor edge-triggered (epoll with
    // EPOLLET), in place of Consume: its wait saw the signal, and a later
    // Signal writes, and so wakes it, again. The byte is left unread; the
    // bytes are read once kTakesPerRead have gathered, far below what fills
    // the pipe. Only the waiting thread calls it.
    void Take();
    static constexpr uint32_t kTakesPerRead = 256;
    // Reads every byte waiting: an edge-triggered waiter at its end, so that
    // the next waiter starts with an empty pipe.
    void Drain();
    // Writes the signals made so far (the ones that needed the system call).
    uint64_t Writes() const { return writes_.load(std::memory_order_relaxed); }

private:
    int fd_ = -1;       // the end to watch and read
    int writeFd_ = -1;  // the end Signal writes
    std::atomic<bool> pending_{false};
    std::atomic<uint64_t> writes_{0};
    uint32_t taken_ = 0;  // bytes left unread by Take
    void ReadWaiting();
};

}  // namespace os
