#include "platform/os/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace os {

// A pipe rather than an event counter: a write to a pipe wakes its poller as
// a hand-over (the kernel may run the woken thread where the writer runs when
// the writer goes on to wait), where an event counter's wake-up sends it to
// another processor, which on an idle machine first has to be woken itself.
WakeupFd::WakeupFd() {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        fd_ = p[0];
        writeFd_ = p[1];
    }
}

WakeupFd::~WakeupFd() {
    if (fd_ >= 0) ::close(fd_);
    if (writeFd_ >= 0) ::close(writeFd_);
}

void WakeupFd::Signal() {
    // Only the first signal after a Consume needs the system call.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    writes_.fetch_add(1, std::memory_order_relaxed);
    const uint8_t one = 1;
    while (::write(writeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeupFd::Consume() {
    // One byte waits at most: each Signal after a Consume writes one.
    uint8_t buf[16];
    while (::read(fd_, buf, sizeof buf) < 0 && errno == EINTR) {
    }
    // Cleared after the read: a Signal that came in between skipped its write,
    // but the caller looks at its work after Consume and so still sees it; a
    // Signal after this point writes again.
    pending_.exchange(false, std::memory_order_acq_rel);
}

void WakeupFd::ReadWaiting() {
    uint8_t buf[kTakesPerRead * 2];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    taken_ = 0;
}

void WakeupFd::Take() {
    // Every byte waiting is read; one written since this wait ended went
    // with a wake-up whose caller's work is looked at after this.
    if (++taken_ >= kTakesPerRead) ReadWaiting();
    pending_.exchange(false, std::memory_order_acq_rel);
}

void WakeupFd::Drain() {
    ReadWaiting();
    pending_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace os
