/*
 * Turns a fatal signal into a single report and then ends the process. InstallCrashHandlers stores
 * the filter and points the signals in kSignals at Handler, while PrepareCrashStack, run once on a
 * thread, gives it the alternate stack and records the stack bounds that Handler later reads from
 * thread-local variables. Handler fills a CrashSignal, passes it to the filter and leaves through
 * EndCrashedProcess. RunCrashReporter forks the reporter, sends it the block over one pipe and
 * waits on a second one for the end of its work.
 */
#include "platform/os/crashhook.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/process.h"

extern char** environ;

namespace os {

namespace {

constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

std::atomic<CrashFilter> g_filter{nullptr};
std::atomic<void*> g_user{nullptr};
// The thread whose report is under way (0: none).
std::atomic<uint32_t> g_reporting{0};

// These stay zero on a thread that never called PrepareCrashStack; Handler then reports unknown
// bounds and no stack overflow.
thread_local uintptr_t t_stackLow = 0;   // lowest usable address of the thread's stack
thread_local uintptr_t t_stackHigh = 0;
thread_local size_t t_guard = 0;
thread_local bool t_hasAltStack = false;

uint32_t Tid() { return uint32_t(::syscall(SYS_gettid)); }

// Looks the bounds up ahead of time, because the handler itself is limited to async-signal-safe
// calls. A guard size of 0 is replaced by one page, so that the overflow test still has a range to
// match.
void NoteStack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        t_stackLow = uintptr_t(addr);
        t_stackHigh = uintptr_t(addr) + size;
    }
    pthread_attr_getguardsize(&attr, &guard);
    t_guard = guard ? guard : size_t(::sysconf(_SC_PAGESIZE));
    pthread_attr_destroy(&attr);
}

// Digits come out lowest first and are then reversed into p. The do loop makes 0 print as "0"; no
// terminator is written, so the caller adds the returned length to its own position.
size_t PutDec(char* p, uint64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
    return n;
}

size_t PutHex(char* p, uint64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    for (size_t i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
    return n;
}

size_t PutText(char* p, const char* s) {
    size_t n = 0;
    while (s[n]) {
        p[n] = s[n];
        ++n;
    }
    return n;
}

void Handler(int signo, siginfo_t* info, void* uctx) {
    uint32_t self = Tid();
    uint32_t expected = 0;
    // On failure expected receives the id of the thread that holds the report, which tells the two
    // cases apart. g_reporting is never set back to 0, as the process does not outlive the report.
    if (!g_reporting.compare_exchange_strong(expected, self)) {
        // A crash inside the report itself ends the process now; a crash on
        // another thread waits for the report under way to end the process.
        if (expected == self) EndCrashedProcess();
        for (;;) ::pause();
    }
    CrashSignal c;
    c.signo = signo;
    c.code = info ? info->si_code : 0;
    c.faultAddress = info ? uintptr_t(info->si_addr) : 0;
    c.threadId = self;
    c.context = uctx;
#if defined(__x86_64__)
    if (uctx) {
        const auto* uc = static_cast<const ucontext_t*>(uctx);
        c.pc = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
        c.sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
    }
#elif defined(__aarch64__)
    if (uctx) {
        const auto* uc = static_cast<const ucontext_t*>(uctx);
        c.pc = uintptr_t(uc->uc_mcontext.pc);
        c.sp = uintptr_t(uc->uc_mcontext.sp);
    }
#endif
    c.stackBase = t_stackHigh;
    c.stackLimit = t_stackLow;
    // Accepts a fault from one page of slack below the guard area up to the first 4096 bytes of
    // the stack. With t_stackLow 0x70000000 and a guard of 4096, addresses 0x6fffe000 to
    // 0x70000fff count as an overflow.
    if (signo == SIGSEGV && t_stackLow && c.faultAddress < t_stackLow + 4096 &&
        c.faultAddress + t_guard + 4096 >= t_stackLow) {
        c.stackOverflow = true;
    }
    if (CrashFilter f = g_filter.load()) f(c, g_user.load());
    EndCrashedProcess();
}

}  // namespace

bool PrepareCrashStack() {
    // A thread keeps its first alternate stack, so repeated calls cost nothing and map no second
    // one.
    if (t_hasAltStack) return true;
    NoteStack();
    void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = kAltStackSize;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, kAltStackSize);
        return false;
    }
    // Kept for the thread's life: a crash may come at any time.
    t_hasAltStack = true;
    return true;
}

bool InstallCrashHandlers(CrashFilter filter, void* user) {
    // The user pointer goes in before the filter, so a handler that loads the new filter also
    // finds the pointer that belongs to it.
    g_user.store(user);
    g_filter.store(filter);
    bool ok = PrepareCrashStack();
    struct sigaction sa{};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    // sigaction stands left of the && so that one failure does not keep the remaining signals from
    // getting their handler.
    for (int s : kSignals) ok = ::sigaction(s, &sa, nullptr) == 0 && ok;
    return ok;
}

bool RunCrashReporter(const char* path, const void* block, size_t size, uint32_t pollMs) {
    // Checked before the fork, because a failed execve shows up only as a child that exits with
    // 127, and the function still returns true then.
    if (!path || !*path || ::access(path, X_OK) != 0) return false;
    int done[2], data[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return false;
    if (::pipe2(data, O_CLOEXEC) != 0) {
        ::close(done[0]);
        ::close(done[1]);
        return false;
    }
    // argv[0] is the program's file name.
    static char arg0[256];
    static char arg1[128];
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') name = p + 1;
    }
    size_t n = 0;
    while (name[n] && n < sizeof arg0 - 1) {
        arg0[n] = name[n];
        ++n;
    }
    arg0[n] = 0;
    // With descriptors 4 and 5, a block at 0x7f00 and process 1234 this gives
    // "/buginfo:4:5:7f00:1234". The longest possible text stays below the 128 bytes of arg1.
    size_t k = PutText(arg1, "/buginfo:");
    k += PutDec(arg1 + k, uint64_t(done[1]));
    arg1[k++] = ':';
    k += PutDec(arg1 + k, uint64_t(data[0]));
    arg1[k++] = ':';
    k += PutHex(arg1 + k, uint64_t(uintptr_t(block)));
    arg1[k++] = ':';
    k += PutDec(arg1 + k, uint64_t(::getpid()));
    arg1[k] = 0;
    char* argv[] = {arg0, arg1, nullptr};

    // A raw fork: no fork handlers run inside a crashed process.
    long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid < 0) {
        for (int fd : {done[0], done[1], data[0], data[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::fcntl(done[1], F_SETFD, 0);
        ::fcntl(data[0], F_SETFD, 0);
        // The signal mask survives both fork and execve, so without this a reporter started from
        // Handler would run with the crash signals blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : kSignals) ::signal(s, SIG_DFL);
        ::execve(path, argv, environ);
        ::_exit(127);
    }
    ::close(done[1]);
    ::close(data[0]);
    // A reporter that goes away early must not end us with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // A null block sends nothing, and the reporter meets end of file as soon as the write end is
    // closed.
    const char* p = static_cast<const char*>(block);
    size_t left = block ? size : 0;
    while (left > 0) {
        ssize_t w = ::write(data[1], p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // the reporter went away
        p += w;
        left -= size_t(w);
    }
    ::close(data[1]);
    // Done when the reporter writes its byte or its end closes; the process
    // check covers a reporter whose own children keep the descriptor open.
    int status = 0;
    bool exited = false;
    for (;;) {
        pollfd pf{done[0], POLLIN, 0};
        int rc = ::poll(&pf, 1, int(pollMs));
        // A positive result covers both endings: a byte to read, or the hang-up when the last
        // write end closes. That is why our own copy of done[1] had to be closed first.
        if (rc > 0) break;
        if (rc < 0 && errno != EINTR) break;
        if (::waitpid(pid_t(pid), &status, WNOHANG) == pid_t(pid)) {
            exited = true;
            break;
        }
    }
    ::close(done[0]);
    if (!exited) ::waitpid(pid_t(pid), &status, WNOHANG);
    return true;
}

void EndCrashedProcess() { ::_exit(kCrashExitCode); }

// Builds strings on the heap, so the path has to be made before a crash and not inside the filter.
std::string ProgramBesideUs(const std::string& name) { return ExecutableDir() + "/" + name; }

}  // namespace os
