#pragma once
// The system's suspend and resume notices, as Linux gives them: logind's
// signal PrepareForSleep(true) before the system sleeps and
// PrepareForSleep(false) once it is back, on the system bus
// (org.freedesktop.login1.Manager at /org/freedesktop/login1).
//
// The watch has its own bus connection and thread: the thread connects
// (DBUS_SYSTEM_BUS_ADDRESS when set, else the system's socket), reads and
// dispatches everything the bus sends, and calls the notice function on that
// thread for each PrepareForSleep. Without a system bus it says so once in
// the trace log (module "Login") and ends; without logind on the bus it says
// so once and listens all the same (logind may start later).
#include <atomic>
#include <functional>
#include <string>
#include <thread>

class CSystemSleepWatch {
public:
    // sleeping: true before the sleep, false after the resume. Runs on the
    // watch's thread.
    using Notice = std::function<void(bool sleeping)>;
    // What the watch found when it connected: the text of the one log line.
    using Status = std::function<void(const std::string& line)>;

    CSystemSleepWatch(Notice notice, Status status = nullptr);
    ~CSystemSleepWatch();
    CSystemSleepWatch(const CSystemSleepWatch&) = delete;
    CSystemSleepWatch& operator=(const CSystemSleepWatch&) = delete;

    // Starts the thread (once).
    void Start();
    // Ends the thread and closes the connection (the destructor does too).
    void Stop();

    // Tests: the notices taken, and whether the watch listens now.
    int Notices() const { return m_notices.load(); }
    bool Listening() const { return m_listening.load(); }

private:
    void Run();
    void Say(const std::string& line);

    Notice m_notice;
    Status m_status;
    std::thread m_thread;
    std::atomic<int> m_notices{0};
    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_stopping{false};
    int m_wake = -1;
};
