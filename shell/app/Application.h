#pragma once
// CApplication: boots the platform (file systems, strings, core, toolkit),
// keeps one instance per user, builds the main window and runs the UI
// thread's message loop until WM_QUIT.
#include <memory>
#include <string>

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
    static void InstallScreenWait();

    IZRCore* m_pCore = nullptr;
    std::unique_ptr<os::SingleInstance> m_pInstance;
    CMainWndOptions m_options;
    int m_nCheckResult = 0;
    bool m_bBootOk = false;
    bool m_bUiInit = false;
};

// Points the engine at a test server: "HOST:PORT" replaces the built-in
// server list and the fallback server. False for a malformed text.
bool ApplyServerSetting(const std::string& hostPort);

// The transfers' servers, "HOST:PORT" each (an empty text keeps the
// default): the TCP relay of long connections, the group-file server, and
// the HTTP server of head pictures and custom-head uploads. Call before the
// engine starts. False for a malformed text; nothing is changed then.
bool ApplyTransferServers(const std::string& tcpRelay, const std::string& groupFile, const std::string& http);
