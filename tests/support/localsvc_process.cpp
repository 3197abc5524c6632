/*
 * Runs a helper program as a child and talks to it one line at a time through pipes on its
 * standard input and output. Start spawns it and waits for a "ready" line, whose name=number items
 * become the ports. Command then writes one line and reads one back, with Ok and Count
 * interpreting the answer. Stop, which the destructor also calls, asks the child to quit and kills
 * it if it lingers.
 */
#include "tests/support/localsvc_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Real-time bounds for a child that misbehaves; never a time-out under test.
constexpr int kReadyMs = 20000;
constexpr int kAnswerMs = 20000;
constexpr int kQuitMs = 5000;

// A pipe may take only part of the text, so off moves on by what was written; a write interrupted
// by a signal is tried again.
bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += size_t(n);
    }
    return true;
}

}  // namespace

std::string LocalSvcPath() {
    if (const char* env = std::getenv("CAMVALE_LOCALSVC")) return env;
#ifdef CAMVALE_LOCALSVC_PATH
    return CAMVALE_LOCALSVC_PATH;
#else
    return "localsvc";
#endif
}

LocalSvcProcess::LocalSvcProcess(std::vector<std::string> args) : m_args(std::move(args)) {}

LocalSvcProcess::LocalSvcProcess(std::string program, std::vector<std::string> args)
    : m_program(std::move(program)), m_args(std::move(args)) {}

LocalSvcProcess::~LocalSvcProcess() { Stop(); }

bool LocalSvcProcess::Start() {
    if (m_pid > 0) return true;
    // A write to a child that has gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the parent's pipe ends out of the child. The copies made by dup2 don't
    // carry the flag, so the child keeps its standard input and output.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string path = m_program.empty() ? LocalSvcPath() : m_program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : m_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    // Set before the first read, because ReadLine needs m_out and a failed start relies on Stop to
    // end and reap the child.
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    std::string line;
    // An engine program says "global class " on its standard output as its
    // objects are built, before it is ready.
    bool read = ReadLine(line, kReadyMs);
    if (read && line == "global class ") read = ReadLine(line, kReadyMs);
    if (!read || line.rfind("ready", 0) != 0) {
        Stop();
        return false;
    }
    // "ready a=5000 b" stores 5000 under "a" and skips "b", which has no equals sign.
    std::istringstream ss(line.substr(5));
    for (std::string item; ss >> item;) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        m_ports[item.substr(0, eq)] = uint16_t(std::atoi(item.c_str() + eq + 1));
    }
    return true;
}

void LocalSvcProcess::Stop() {
    if (m_pid <= 0) return;
    if (m_in >= 0) {
        WriteAll(m_in, "quit\n");
        ::close(m_in);
        m_in = -1;
    }
    // Closing the input has also given the child an end of file. It is now polled every 2 ms for
    // up to five seconds; ECHILD means there is no child left to wait for, so that counts as ended
    // too.
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno == ECHILD)) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        // After SIGKILL a blocking wait is fine, and it reaps the child so that no zombie stays
        // behind.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
    // Text left from this child must not be read as the first line of the next one.
    m_buf.clear();
}

uint16_t LocalSvcProcess::Port(const std::string& name) const {
    auto it = m_ports.find(name);
    return it == m_ports.end() ? 0 : it->second;
}

// Bytes after the newline stay in m_buf for the next call: "ok 3\nre" returns "ok 3" and keeps
// "re". The deadline is fixed once, so a child that trickles out text without a newline can't
// extend it.
bool LocalSvcProcess::ReadLine(std::string& line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = m_buf.find('\n');
        if (nl != std::string::npos) {
            line = m_buf.substr(0, nl);
            m_buf.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0) return false;
        pollfd p{m_out, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(m_out, buf, sizeof buf);
        // Zero is end of file: Start closed the parent's copy of the write end, so a child that
        // exits ends the wait early.
        if (n <= 0) return false;
        m_buf.append(buf, size_t(n));
    }
}

std::string LocalSvcProcess::Command(const std::string& line) {
    if (m_pid <= 0 || m_in < 0) return "";
    if (!WriteAll(m_in, line + "\n")) return "";
    std::string answer;
    if (!ReadLine(answer, kAnswerMs)) return "";
    return answer;
}

bool LocalSvcProcess::Ok(const std::string& line) { return Command(line).rfind("ok", 0) == 0; }

// "ok 12" gives 12; an answer without "ok " in front, or none at all, gives -1, which keeps a
// failure apart from a count of 0.
int LocalSvcProcess::Count(const std::string& line) {
    std::string a = Command(line);
    if (a.rfind("ok ", 0) != 0) return -1;
    return std::atoi(a.c_str() + 3);
}

}  // namespace testsupport
