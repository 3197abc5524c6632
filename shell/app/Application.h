#pragma once
// CApplication: boots the platform (file systems, strings, core, toolkit),
// keeps one instance per user, builds the main window and runs the UI
// thread's message loop until WM_QUIT.
#include <memory>
#include <string>

#include "engine/api/engineconfig.h"
#include "platform/baselib/core.h"
#include "shell/app/MainWnd.h"

namespace os {
class SingleInstance;
}

class CApplication {
public:
    // useSdl false: headless windows (tests).
    explicit CApplication(bool useSdl = true);
    ~CApplication();
    CApplication(const CApplication&) = delete;
    CApplication& operator=(const CApplication&) = delete;

    // The name of the single-instance lock.
    static constexpr const char* kInstanceName = "Camvale";

    // Start-up choices handed to the main window.
    void SetMainWndOptions(CMainWndOptions opt) { m_options = std::move(opt); }
    // The run: 0 in every case (second instance, start-up failure, normal
    // end); the screenshot check's result is kept apart.
    int Run(int nShowCmd = 0);
    int GetCheckResult() const { return m_nCheckResult; }
    bool BootOk() const { return m_bBootOk; }

private:
    IZRCore* m_pCore = nullptr;
    std::unique_ptr<os::SingleInstance> m_pInstance;
    CMainWndOptions m_options;
    int m_nCheckResult = 0;
    bool m_bBootOk = false;
    bool m_bUiInit = false;
};

// The engine's settings come from the program's texts, "HOST:PORT" each,
// into one record (engine/api/engineconfig.h) that ConfigureEngine hands to
// the engine before it starts.

// The client/server server: it replaces the built-in server list and the
// fallback server. False for an empty or malformed text or a host of more
// than 19 characters; cfg is then unchanged.
bool ReadServerSetting(const std::string& hostPort, tagEngineConfig& cfg);

// The transfers' servers (an empty text keeps the default): the TCP relay of
// long connections, the group-file server, and the HTTP server of head
// pictures and custom-head uploads. False for a malformed text; cfg is then
// unchanged.
bool ReadTransferServers(const std::string& tcpRelay, const std::string& groupFile, const std::string& http,
                         tagEngineConfig& cfg);

// The web server of the web-login pages (an empty text keeps the default).
// False for a malformed text or a host the engine cannot take (letters,
// digits, '.' and '-' only); cfg is then unchanged.
bool ReadWebLoginServer(const std::string& hostPort, tagEngineConfig& cfg);

// Hands the record to the engine's front object. With a client/server
// server set, the shell's network watch counts the loopback interface as a
// network when that server is on this machine. Call before the engine starts.
// False for a record the engine refuses; nothing is changed then.
bool ConfigureEngine(const tagEngineConfig& cfg);

// One setting at a time (tests): a record with only the server, or only the
// transfers' servers, read and handed over as above.
bool ApplyServerSetting(const std::string& hostPort);
bool ApplyTransferServers(const std::string& tcpRelay, const std::string& groupFile, const std::string& http);
