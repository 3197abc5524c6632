#include "platform/os/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace os {

WakeupFd::WakeupFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupFd::~WakeupFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeupFd::Signal() {
    // Only the first signal after a Consume needs the system call.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeupFd::Consume() {
    uint64_t n;
    while (::read(fd_, &n, sizeof n) < 0 && errno == EINTR) {
    }
    // Cleared after the read: a Signal that came in between skipped its write,
    // but the caller looks at its work after Consume and so still sees it; a
    // Signal after this point writes again.
    pending_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace os
