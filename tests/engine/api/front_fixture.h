#pragma once
// An engine started through its front object on a temporary data folder, its
// "IPConfig.cfg" and accounts file naming the loopback service, under the
// manual clock; and the shell's recorder, which runs the UI loop until the
// notifications it awaits have come.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/frontobj.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "tests/engine/signin/signin_fixture.h"
#include "tests/support/quiet_notify.h"
#include "tests/support/testsupport.h"

namespace fronttest {

// The shell's notify object: records each notification as a text with the
// thread it came on and ends the UI loop when the awaited number has come.
class ShellRecorder : public testsupport::QuietNotify {
public:
    struct Seen {
        std::string text;
        uint32_t thread;
    };

    // Runs the UI loop until at least n notifications (since the last Take)
    // have come; a watchdog in real time ends a silent wait.
    void RunUntil(size_t n) {
        {
            std::lock_guard<std::mutex> g(mu);
            awaited = n;
            if (seen.size() >= n) return;
        }
        testsupport::RunMessageLoopWatched();
    }
    std::vector<Seen> All() {
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }
    // The texts so far, forgotten here.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (const Seen& s : seen) out.push_back(s.text);
        seen.clear();
        return out;
    }

protected:
    bool Add(std::string text) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({std::move(text), os::CurrentThreadId()});
        if (seen.size() == awaited) os::PostQuitMessage(0);
        return true;
    }

private:
    std::mutex mu;
    std::vector<Seen> seen;
    size_t awaited = 0;
};

class FrontEngineTest : public ::testing::Test {
protected:
    // Writes the accounts file and the server list, starts the service and
    // initializes the front object with the shell's notify object.
    void StartEngine(IIMNotify* shell) {
        {
            std::ofstream f(dir.File("accounts.txt"));
            f << signin_test::AccountsFile();
        }
        ASSERT_TRUE(svc.Start());
        {
            std::ofstream f(dir.File("IPConfig.cfg"));
            f << "127.0.0.1\n" << svc.CsTcpPort() << "\n6\n";
        }
        SetFallbackServer("127.0.0.1", svc.CsTcpPort(), svc.CsTcpPort());
        ASSERT_TRUE(GetZRIMEngine()->Initialize(tag_st_stru16(dir.path().c_str(), -1), shell));
    }
    // Signs the test account in with the password, online.
    bool Login(const char* password) {
        return GetZRIMEngine()->Login(tag_st_stru16(std::to_string(signin_test::kUin).c_str(), -1),
                                      tag_st_stru16(password, -1), PWD_TEXT, ESTATUS_ONLINE, 0);
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
};

}  // namespace fronttest
