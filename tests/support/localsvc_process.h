#pragma once
// Runs the loopback service (tools/localsvc) as a child process: starts it,
// reads its ready line, talks to it over its control lines and stops it.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Path of the localsvc program of this build.
std::string LocalSvcPath();

class LocalSvcProcess {
public:
    explicit LocalSvcProcess(std::vector<std::string> args = {});
    // Another program that speaks the same way: a "ready" line, then one answer per control line.
    LocalSvcProcess(std::string program, std::vector<std::string> args);
    ~LocalSvcProcess();
    LocalSvcProcess(const LocalSvcProcess&) = delete;
    LocalSvcProcess& operator=(const LocalSvcProcess&) = delete;

    // Starts the program and waits (real time, bounded) for its ready line.
    bool Start();
    // Asks it to quit, waits a bounded time, then kills it.
    void Stop();
    bool IsRunning() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Ports from the ready line, e.g. "cs.tcp"; 0 when absent.
    uint16_t Port(const std::string& name) const;
    uint16_t CsTcpPort() const { return Port("cs.tcp"); }
    uint16_t CsUdpPort() const { return Port("cs.udp"); }

    // Sends one control line and returns its one-line answer ("" when none came).
    std::string Command(const std::string& line);
    // True when the answer starts with "ok".
    bool Ok(const std::string& line);
    // The count of an "ok N ..." answer, -1 otherwise.
    int Count(const std::string& line);

private:
    bool ReadLine(std::string& line, int timeoutMs);

    std::string m_program;  // empty: localsvc
    std::vector<std::string> m_args;
    pid_t m_pid = -1;
    int m_in = -1;   // its stdin
    int m_out = -1;  // its stdout
    std::string m_buf;
    std::map<std::string, uint16_t> m_ports;
};

}  // namespace testsupport
