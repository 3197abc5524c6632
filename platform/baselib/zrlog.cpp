/*
 * Formats each trace call into one line, appends it to a log file of limited size and passes it to
 * an optional hook. A record is stamped first, then turned into text, then filtered, rotated and
 * written under the log mutex; the hook runs after that mutex is released. Assertions and slow
 * transactions go through the same path, while performance events have their own state, mutex and
 * hook.
 */
#include "platform/baselib/zrlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/os/atomicfile.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

// A test hook other threads call. Replacing it returns once no other thread
// is still inside the old one, so whatever it captured may go.
template <typename... A>
class SinkSlot {
public:
    void Set(std::function<void(A...)> fn) {
        std::unique_lock<std::mutex> g(m_mu);
        m_fn = std::move(fn);
        // Calls of this thread are left out of the wait: a hook replacing itself sees one call and
        // a depth of one and goes on, where another thread, at depth zero, waits for it to leave.
        m_idle.wait(g, [&] { return m_calls <= t_inside; });
    }
    void Call(A... a) {
        std::function<void(A...)> fn;
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (!m_fn) return;
            // Copied and counted under one lock, so Set cannot miss a call that still holds the
            // old hook. The call itself runs unlocked, which lets a hook log again.
            fn = m_fn;
            ++m_calls;
        }
        ++t_inside;
        fn(a...);
        --t_inside;
        {
            std::lock_guard<std::mutex> g(m_mu);
            --m_calls;
        }
        m_idle.notify_all();
    }

private:
    static thread_local int t_inside;  // a hook may log or replace itself
    std::mutex m_mu;
    std::function<void(A...)> m_fn;
    int m_calls = 0;
    std::condition_variable m_idle;
};
template <typename... A>
thread_local int SinkSlot<A...>::t_inside = 0;

// mu guards all fields but sink, which has its own lock.
struct LogState {
    std::mutex mu;
    std::string file;
    uint32_t maxLevel = 4;
    uint64_t maxSize = 5u * 1024 * 1024;
    SinkSlot<uint32_t, const std::string&, const std::string&> sink;
    int fd = -1;
    std::string fdPath;  // the file fd is open on (also kept when the open failed)
    uint64_t fdSize = 0;  // bytes in it, taken once at the open and counted since
    std::string defaultPath;  // resolved on first use
};

// Never deleted, so code that runs during exit can still log.
LogState& State() {
    static LogState* s = new LogState;
    return *s;
}

std::atomic<uint32_t> g_asserts{0};

std::string Oneline(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

std::string LocalStamp(int64_t t) {
    time_t tt = time_t(t);
    tm lt{};
    localtime_r(&tt, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// The log's path; s.mu held.
const std::string& PathLocked(LogState& s) {
    if (!s.file.empty()) return s.file;
    if (s.defaultPath.empty()) s.defaultPath = os::UserStateDir() + "/Camvale/log.txt";
    return s.defaultPath;
}

// Opens path for appending (its folder made 0700, the file 0600); s.mu held.
void OpenLocked(LogState& s, const std::string& path) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    // Set before the open is tried, so WriteLine does not retry a failing path on every line.
    s.fdPath = path;
    s.fdSize = 0;
    const size_t cut = path.find_last_of('/');
    // A bare file name or one directly under "/" has no folder to make.
    if (cut != std::string::npos && cut > 0) os::MakeDirs(path.substr(0, cut));
    // O_APPEND puts each write at the current end of the file, O_CLOEXEC keeps the descriptor out
    // of programs started later, and O_NOFOLLOW makes the open fail when the last part of the path
    // is a symbolic link.
    s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s.fd < 0) return;
    struct stat st{};
    if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(s.fd);
        s.fd = -1;
        return;
    }
    // The mode given to open counts only when the file is created, so an existing file with 0644
    // is narrowed here.
    if ((st.st_mode & 077) != 0) ::fchmod(s.fd, 0600);
    s.fdSize = uint64_t(st.st_size);
}

void WriteLine(uint32_t level, const std::string& module, const std::string& line) {
    LogState& s = State();
    {
        std::lock_guard<std::mutex> g(s.mu);
        // A dropped record does not reach the hook either.
        if (level > s.maxLevel) return;
        const std::string& path = PathLocked(s);
        if (s.fdPath != path) OpenLocked(s, path);
        const std::string text = line + "\n";
        // With a limit of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte line
        // rotates. The test for a non-empty file lets a line longer than the limit go into a fresh
        // file instead of rotating an empty one.
        if (s.fd >= 0 && s.fdSize > 0 && s.fdSize + text.size() > s.maxSize) {
            // One older file is kept: log.txt becomes log.txt.1 and a new log.txt starts.
            ::close(s.fd);
            // Cleared so that OpenLocked does not close the same number twice; another thread may
            // have been given it since.
            s.fd = -1;
            ::rename(path.c_str(), (path + ".1").c_str());
            OpenLocked(s, path);
        }
        if (s.fd >= 0 && os::WriteAll(s.fd, text.data(), text.size())) s.fdSize += text.size();
    }
    // Called without s.mu, because a hook may log or change log settings, and both take that
    // mutex. It runs even when no file could be opened.
    s.sink.Call(level, module, line);
}

}  // namespace

// Stores the two text pointers without copying, so they must stay valid until the record has been
// logged.
void ZRLog_FillRecord(tagLogObj& r, const char16_t* file, uint32_t line, const char16_t* function, uint32_t level) {
    r = tagLogObj{};
    r.dwLevel = level;
    r.dwLine = line;
    r.dwThreadId = os::CurrentThreadId();
    r.dwTick = os::GetTickCount();
    r.llTime = os::GetTime();
    if (level >= 4) {
        r.llPerfCounter = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    }
    r.pszFile = file;
    r.pszFunction = function;
}

void ZRLog_DoZRLogVW(const tagLogObj* record, const char16_t* module, const char16_t* format, va_list args) {
    tagLogObj r;
    // Without a record the line gets level 2 and the current time and thread, with no function or
    // file part.
    if (record) r = *record;
    else ZRLog_FillRecord(r, nullptr, 0, nullptr, 2);
    std::string text = ZRUtf16ToUtf8(ZRFormatV(format ? format : u"", args));
    std::string mod = ZRUtf16ToUtf8(module);
    std::string line = LocalStamp(r.llTime ? r.llTime : os::GetTime()) + " " + std::to_string(r.dwTick) + " " +
                       std::to_string(r.dwThreadId) + " L" + std::to_string(r.dwLevel) + " [" + Oneline(mod) + "]";
    if (r.pszFunction && *r.pszFunction) line.append(" ").append(Oneline(ZRUtf16ToUtf8(r.pszFunction)));
    if (r.pszFile && *r.pszFile) {
        line.append(" (").append(Oneline(ZRUtf16ToUtf8(r.pszFile))).append(":").append(std::to_string(r.dwLine)).append(")");
    }
    line.append(" ").append(Oneline(text));
    WriteLine(r.dwLevel, mod, line);
}

void ZRLog_DoZRLogW(const tagLogObj* record, const char16_t* module, const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    ZRLog_DoZRLogVW(record, module, format, ap);
    va_end(ap);
}

// Only notes the path; the next line written finds it differs from the open file's and opens it.
void ZRLog_SetFile(const std::string& path) {
    std::lock_guard<std::mutex> g(State().mu);
    State().file = path;
}

std::string ZRLog_GetFile() {
    std::lock_guard<std::mutex> g(State().mu);
    return PathLocked(State());
}

void ZRLog_SetMaxLevel(uint32_t level) {
    std::lock_guard<std::mutex> g(State().mu);
    State().maxLevel = level;
}

void ZRLog_SetMaxFileSize(uint64_t bytes) {
    std::lock_guard<std::mutex> g(State().mu);
    State().maxSize = bytes;
}

void ZRLog_SetSink(ZRLogSink sink) { State().sink.Set(std::move(sink)); }

void ZRAssert(const char* expression, const char* file, int line) {
    // Counted before logging, so the count does not depend on the level limit.
    g_asserts.fetch_add(1);
    tagLogObj r;
    ZRLog_FillRecord(r, nullptr, uint32_t(line), nullptr, 1);
    ZRLog_DoZRLogW(&r, u"ZRAssert", u"Assertion failed: %S (%S:%d)", expression ? expression : "", file ? file : "",
                   line);
}

void ZRAssert(const char16_t* expression, const char16_t* file, int line) {
    // The converted texts live until the call returns, which is long enough because the line is
    // written inside it.
    ZRAssert(ZRUtf16ToUtf8(expression).c_str(), ZRUtf16ToUtf8(file).c_str(), line);
}

uint32_t ZRAssert_Count() { return g_asserts.load(); }

namespace Util::Perf {

namespace {

struct PerfState {
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, uint32_t> open;  // handle -> begin tick
    SinkSlot<const PerfEvent&> sink;
};

PerfState& Perf() {
    static PerfState* s = new PerfState;
    return *s;
}

void Emit(const PerfEvent& e) { Perf().sink.Call(e); }

}  // namespace

uint64_t RecordTransBegin(const char16_t* file, int line, int level, const char16_t* function, const char16_t* name) {
    uint64_t h;
    {
        std::lock_guard<std::mutex> g(Perf().mu);
        // Incremented first, so handles start at 1 and ending handle 0 finds nothing.
        h = ++Perf().next;
        Perf().open[h] = os::GetTickCount();
    }
    Emit({PerfEvent::Begin, ZRUtf16ToUtf8(name), 0, false});
    return h;
}

// An unknown or already ended handle gives neither a line nor an event. The entry is removed under
// the lock, so of two threads ending one handle only one reports it.
void RecordTransEnd(uint64_t handle, const char16_t* file, int line, int level, const char16_t* function,
                    const char16_t* name, uint32_t threshold) {
    uint32_t begin;
    {
        std::lock_guard<std::mutex> g(Perf().mu);
        auto it = Perf().open.find(handle);
        if (it == Perf().open.end()) return;
        begin = it->second;
        Perf().open.erase(it);
    }
    // Unsigned subtraction survives a wrap of the tick: from 0xFFFFFFF0 to 0x10 is 32 ms. A
    // threshold of 0 makes every transaction slow.
    uint32_t elapsed = os::GetTickCount() - begin;
    bool slow = elapsed >= threshold;
    if (slow) {
        tagLogObj r;
        ZRLog_FillRecord(r, file, uint32_t(line), function, uint32_t(level));
        ZRLog_DoZRLogW(&r, u"Perf", u"%s took %u ms (threshold %u ms)", name ? name : u"", elapsed, threshold);
    }
    // Sent for fast transactions too; only the log line depends on the threshold.
    Emit({PerfEvent::End, ZRUtf16ToUtf8(name), elapsed, slow});
}

void Record(const char16_t* file, int line, int level, const char16_t* function, const char16_t* name) {
    tagLogObj r;
    ZRLog_FillRecord(r, file, uint32_t(line), function, 4);
    ZRLog_DoZRLogW(&r, u"Perf", u"%s", name ? name : u"");
    // The event goes out even when the level limit drops the line.
    Emit({PerfEvent::Mark, ZRUtf16ToUtf8(name), 0, false});
}

CZRStringW MakeAddrTag(const char16_t* text) { return CZRStringW(u"<") + (text ? text : u"") + u">"; }

void SetPerfSink(std::function<void(const PerfEvent&)> sink) { Perf().sink.Set(std::move(sink)); }

// A begin without its end stays in the map and keeps being counted here.
size_t OpenTransactions() {
    std::lock_guard<std::mutex> g(Perf().mu);
    return Perf().open.size();
}

}  // namespace Util::Perf
