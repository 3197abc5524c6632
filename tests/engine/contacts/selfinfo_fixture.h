#pragma once
// A signed-in engine against the loopback service for the self-information,
// recent-contacts and data-report tests: the sign-in fixture with a notify
// object that also records those components' notifications, a step of the
// manual clock that lets the keep-alive be answered, and the service's
// control lines.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/signin/signin_fixture.h"

namespace selfinfo_test {

using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

// Sign-in results as the sign-in fixture wants them, and everything else as
// short texts in arrival order.
class Recorder : public signin_test::NotifyRecorder {
public:
    bool OnSetLongNicknameResult(uint8_t r) override { return Add("lnick " + std::to_string(r)); }
    bool OnLongNicknameChange(const UinList& uins) override { return Add("lnickchange" + List(uins)); }
    bool OnGetMyYloCenterUrl(uint8_t r, const tag_st_stru16& url) override {
        return Add("url " + std::to_string(r) + " " + signin_test::U8(url));
    }
    bool OnUpdateSignatureResult(bool ok) override { return Add(std::string("sig ") + (ok ? "1" : "0")); }
    bool OnRecentCommInfoUpdate(uint32_t kind, uint64_t uin, uint32_t time) override {
        return Add("recent " + std::to_string(kind) + " " + std::to_string(uin) + " " + std::to_string(time));
    }
    bool OnRecentCommClear() override { return Add("recentclear"); }
    bool OnRecentCommRoamConfigUpdate(const uint8_t* roam) override {
        return Add("roam " + std::string(roam ? std::to_string(*roam) : "null"));
    }
    bool OnTimerDataReport() override { return Add("timer"); }
    bool OnSendCSCmdResult(uint16_t cmd, uint32_t, const tag_st_buf&, const tag_st_buf* reply, uint8_t r) override {
        std::string s = "cscmd " + std::to_string(cmd) + " " + std::to_string(r);
        for (uint32_t i = 0; reply && i < reply->dwLen; ++i) s += " " + std::to_string(reply->pData[i]);
        return Add(s);
    }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_events.size();
    }

private:
    static std::string List(const UinList& uins) {
        std::string s;
        for (uint64_t u : uins) s += " " + std::to_string(u);
        return s;
    }
    bool Add(std::string text) {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(std::move(text));
        return true;
    }
    std::mutex m_mu;
    std::vector<std::string> m_events;
};

class Fixture : public signin_test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        if (HasFatalFailure()) return;
        RunOnCore([&] { SetIMNotify(&rec); });
    }
    void TearDown() override {
        RunOnCore([&] { SetIMNotify(&notify); });
        SignInFixture::TearDown();
    }

    // Signs in the fixture's account.
    void SignInAccount() {
        const size_t before = rec.ResultCount();
        RunOnCore([&] {
            GetLogin()->Login(tag_st_stru16(std::to_string(signin_test::kUin).c_str(), -1),
                              tag_st_stru16(signin_test::kPassword, -1), PWD_TEXT, ESTATUS_ONLINE, 0);
        });
        ASSERT_TRUE(WaitUntil([&] { return rec.ResultCount() > before; }));
        ASSERT_EQ(rec.Last().code, 0u) << rec.Last().text;
    }

    // Moves the manual clock in steps of at most 5 s; a keep-alive sent on
    // the way is answered before time goes on, so the session lasts.
    void Step(uint32_t ms) {
        for (uint32_t done = 0; done < ms;) {
            uint32_t step = std::min<uint32_t>(5000, ms - done);
            clock->Advance(step);
            done += step;
            CIMCore::Wake();
            LetCorePass();
            ASSERT_TRUE(WaitHelloAnswered());
        }
    }

    // Waits for at least n recorded events and returns them.
    std::vector<std::string> Events(size_t n) {
        WaitUntil([&] { return rec.Count() >= n; });
        LetCorePass();
        return rec.Take();
    }

    // Requests of the command the service received, each sequence once (a
    // request sent again is the same request).
    int Requests(uint16_t cmd) {
        std::istringstream in(svc->Command("cs received " + std::to_string(cmd)));
        std::string word;
        std::set<std::string> seqs;
        in >> word >> word;
        while (in >> word) seqs.insert(word);
        return int(seqs.size());
    }

    std::string Svc(const std::string& line) { return svc->Command(line); }
    bool SvcOk(const std::string& line) { return svc->Ok(line); }

    Recorder rec;
};

}  // namespace selfinfo_test
