// The custom-head upload on the core thread with a fake client/server
// sender (the real command-109 codec) and the real HTTP client posting to
// scripted upload servers: the checks before any request, the form and body
// of an authorised upload, the authorisation kept for 3 s, the retry on the
// second server, and a ticket update that never answers ending the upload;
// every request that ends is reported exactly once.
#include "engine/transfer/customhead.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/transfer/media_testing.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"
#include "tools/localsvc/wire.h"

namespace {

using mediatest::Bytes;
using mediatest::FakeEnv;
using mediatest::U16;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::ScriptedServer;
using namespace localsvc::wire;

// The upload carries this number as "clientuin", and the number appears alone in env.pulled after
// a successful upload.
constexpr uint64_t kSelf = 50001;
// Four raw bytes; the form carries them as hex text, so "clientkey" is expected to be "11223344".
const std::string kTicket = "\x11\x22\x33\x44";
// Reported when the authorisation request times out, when both servers fail, and when a ticket
// update answers but leaves no ticket. The text below is for a refused or disallowed authorisation
// and for a ticket update that never answers.
const std::string kUploadFailed = "上传头像失败，请稍后再试!";
const std::string kSignatureFailed = "获取签名失败，请稍后再试!";

// The code travels in a header of its own while the HTTP status stays 200, so Answer(500) is a
// well-formed response whose failure shows only in that header. Content-Length must match the two
// bytes of "ok".
std::string Answer(int code) {
    return "HTTP/1.1 200 OK\r\nCFace-RetCOde: " + std::to_string(code) +
           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

// A reply with result 0 and a four-byte signature behind its 16-bit length. With allowed 0 the
// result and signature stay the same, yet the request must still end as a failure.
Bytes Authorised(uint8_t allowed = 1) {
    Bytes b;
    Put8(b, 1);
    Put8(b, 0);
    Put8(b, allowed);
    Put16(b, 4);
    // The count of these bytes must agree with the 4 written above; the form's "sign" field shows
    // them as "DEADBEEF".
    for (uint8_t x : {0xDE, 0xAD, 0xBE, 0xEF}) Put8(b, x);
    return b;
}

// The text after the result has no length before it and runs to the end of the body.
Bytes Refused(uint8_t result) {
    Bytes b;
    Put8(b, 1);
    Put8(b, result);
    for (char c : std::string("no")) b.push_back(uint8_t(c));
    return b;
}

// A form field's value of a multipart body.
std::string Field(const std::string& body, const std::string& name) {
    std::string key = "name=\"" + name + "\"";
    size_t at = body.find(key);
    if (at == std::string::npos) return "<none>";
    size_t start = body.find("\r\n\r\n", at) + 4;
    return body.substr(start, body.find("\r\n--", start) - start);
}

// Owns the manager and the fake environment it points to. Every call into the manager goes through
// RunOnCore, so the helpers below can be used from the test's thread.
class CustomHead : public ::testing::Test {
protected:
    CustomHead() : env(kSelf) {}
    ~CustomHead() override {
        // The manager is deleted before env, which it points to, and on the core thread where it
        // was made and used.
        RunOnCore([&] {
            delete mgr;
            env.sender.Clear();
        });
    }
    void SetUp() override {
        // Has to come before the first RunOnCore, which needs the thread running.
        testsupport::EnsureCoreThread();
        env.ticket = kTicket;
        pic = env.dir.File("head.png");
        env.dir.Write("head.png", "png bytes");
        RunOnCore([&] { mgr = new CWeakFinal<CCustomHeadUploadMgr>(&env); });
    }
    void Servers(uint16_t first, uint16_t second) {
        RunOnCore([&] {
            mgr->SetUploadServers("127.0.0.1:" + std::to_string(first), "127.0.0.1:" + std::to_string(second));
        });
    }
    // Gives back what UploadCustomHead returned: true when the upload starts at once, false both
    // when it waits for an authorisation and when it is turned away. Tests tell those two apart by
    // the sender's request count.
    bool Upload(uint8_t kind = 1, const std::string& second = "") {
        bool ok = false;
        RunOnCore([&] {
            tag_st_customhead_file* f = tag_st_customhead_file::CreateInstance();
            f->cPicKind = kind;
            f->strPicPath[0] = U16(pic);
            f->strPicPath[1] = U16(second);
            ok = mgr->UploadCustomHead(f);
            // The test gives up its reference here, even though the upload may still be waiting
            // for its authorisation.
            f->UnlockRelease();
        });
        return ok;
    }
    // Requests are numbered from 0 over the whole test, and answered ones keep their place.
    void Reply(size_t i, const Bytes& b) {
        RunOnCore([&] { env.sender.Reply(i, b); });
    }
    bool Busy() {
        bool b = false;
        RunOnCore([&] { b = mgr->State().bDone || mgr->State().bPending; });
        return b;
    }

    FakeEnv env;
    CCustomHeadUploadMgr* mgr = nullptr;
    std::string pic;
};

TEST_F(CustomHead, ChecksComeBeforeAnyServerRequest) {
    struct Case {
        const char* name;
        bool null;
        std::string first, second;
        const char* lastLog;
    };
    // The second case has a good second picture, which must not stand in for the missing first
    // one.
    const Case cases[] = {
        {"no record", true, "", "", "pFileData is NULL return false"},
        {"no first picture", false, "", "head.png", "GetFileHash is fail,return false"},
        {"first picture missing", false, "none.png", "", "GetFileHash is fail,return false"},
        {"second picture missing", false, "head.png", "none.png", "GetFileHash is fail,return false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        RunOnCore([&] {
            tag_st_customhead_file* f = c.null ? nullptr : tag_st_customhead_file::CreateInstance();
            if (f) {
                if (!c.first.empty()) f->strPicPath[0] = U16(env.dir.File(c.first));
                if (!c.second.empty()) f->strPicPath[1] = U16(env.dir.File(c.second));
            }
            EXPECT_FALSE(mgr->UploadCustomHead(f));
            if (f) f->UnlockRelease();
        });
        // Only the last line is compared, so a check may log more before it; the capture is made
        // anew for each case.
        auto lines = log.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().module, "CCustomHeadUploadMgr");
        EXPECT_EQ(lines.back().text, c.lastLog);
        EXPECT_EQ(env.sender.Count(), 0u);
        EXPECT_FALSE(Busy());
    }
    // A request turned away by these checks is told to the caller by the return value alone, with
    // no report.
    EXPECT_TRUE(env.notify.Events().empty());
}

TEST_F(CustomHead, AnAuthorisedUploadPostsTheFormAndReportsSuccessOnce) {
    ScriptedServer server([](const std::string&, const std::string&, int) { return Answer(200); });
    Servers(server.port(), server.port());
    EXPECT_FALSE(Upload(1));  // waits for the authorisation
    ASSERT_EQ(env.sender.Count(), 1u);
    EXPECT_EQ(env.sender.At(0).rq->wCmd, 109);
    EXPECT_EQ(env.sender.At(0).body, Bytes{1});
    // Upload runs before the count is read, so this shows that the second call sent nothing while
    // the first was waiting.
    EXPECT_TRUE(Upload(1) == false && env.sender.Count() == 1u);  // one request at a time
    Reply(0, Authorised());
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("uploadhead 1") == 1; }));
    ASSERT_EQ(server.Heads().size(), 1u);
    const std::string head = server.Heads()[0];
    // The path follows the picture kind: kind 1 posts to upload5 here, kind 0 to upload3 in the
    // retry test.
    EXPECT_EQ(head.rfind("POST /cgi-bin/cface/upload5 ", 0), 0u);
    const std::string body = server.Bodies()[0];
    EXPECT_EQ(Field(body, "clientuin"), std::to_string(kSelf));
    EXPECT_EQ(Field(body, "clientkey"), "11223344");
    EXPECT_EQ(Field(body, "sign"), "DEADBEEF");
    EXPECT_EQ(Field(body, "usertype"), "1");
    EXPECT_EQ(Field(body, "filetype"), "1");
    EXPECT_EQ(Field(body, "imagetype"), "5");
    EXPECT_EQ(Field(body, "Localeid"), "2052");
    EXPECT_EQ(Field(body, "CldVer"), "3881");
    EXPECT_NE(body.find("name=\"customfacefile\"; filename=\"filename\""), std::string::npos);
    // The length 7 is given because the literal holds zero bytes, at which a plain conversion
    // would stop. The last of the seven, 9, is the length of "png bytes".
    const std::string packed = std::string("\x01\x02\x01\x00\x00\x00\x09", 7) + "png bytes";
    EXPECT_EQ(Field(body, "customfacefile"), packed);
    RunOnCore([&] { EXPECT_EQ(env.pulled, std::vector<uint64_t>{kSelf}); });
    EXPECT_FALSE(Busy());
    EXPECT_EQ(env.notify.Events().size(), 1u);
}

TEST_F(CustomHead, AnAuthorisationServesTheRequestsOfTheNextThreeSeconds) {
    testsupport::ScopedManualClock clock;
    ScriptedServer server([](const std::string&, const std::string&, int) { return Answer(200); });
    Servers(server.port(), server.port());
    EXPECT_FALSE(Upload());
    Reply(0, Authorised());
    // Waiting for the report alone is not enough: a manager still busy would turn the next upload
    // away.
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("uploadhead 1") == 1 && !Busy(); }));
    // Within 3 s: no query, the upload starts at once.
    clock->Advance(2000);
    EXPECT_TRUE(Upload());
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("uploadhead 1") == 2 && !Busy(); }));
    EXPECT_EQ(env.sender.Count(), 1u);
    // 3 s on: asked again; a refusal with result 2 is not kept either.
    clock->Advance(1000);
    // The clock now stands at 2000 + 1000 = 3000 ms after the authorisation, so it no longer
    // counts at exactly 3 s, and its use at 2000 ms did not extend it.
    EXPECT_FALSE(Upload());
    ASSERT_EQ(env.sender.Count(), 2u);
    Reply(1, Refused(2));
    EXPECT_EQ(env.notify.Count("uploadhead 0 " + kSignatureFailed), 1u);
    EXPECT_FALSE(Upload());
    EXPECT_EQ(env.sender.Count(), 3u);
    EXPECT_EQ(server.Heads().size(), 2u);
}

TEST_F(CustomHead, RefusalsAndTimeOutsEndTheRequestWithOneReport) {
    struct Case {
        const char* name;
        int reply;  // -1 time-out, else the refusal's result, 9: authorised but not allowed
        std::string report;
    };
    const Case cases[] = {
        {"result 1", 1, "uploadhead 0 " + kSignatureFailed},
        {"result 2", 2, "uploadhead 0 " + kSignatureFailed},
        {"not allowed", 9, "uploadhead 0 " + kSignatureFailed},
        {"time-out", -1, "uploadhead 0 " + kUploadFailed},
    };
    // The sender keeps the requests of earlier cases, so the newest one is always at sent - 1.
    size_t sent = 0;
    testsupport::ScopedManualClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->Advance(10000);  // no earlier authorisation counts
        env.notify.events.clear();
        EXPECT_FALSE(Upload());
        ASSERT_EQ(env.sender.Count(), ++sent);
        if (c.reply < 0)
            RunOnCore([&] { env.sender.TimeOut(sent - 1); });
        else
            Reply(sent - 1, c.reply == 9 ? Authorised(0) : Refused(uint8_t(c.reply)));
        // The whole list is compared, so a second report would fail the case as surely as a wrong
        // one.
        EXPECT_EQ(env.notify.Events(), std::vector<std::string>{c.report});
        EXPECT_FALSE(Busy());
    }
}

TEST_F(CustomHead, AKindZeroRetryGoesToTheSecondServerAndTwoFailuresReportOnce) {
    ScriptedServer first([](const std::string&, const std::string&, int) { return Answer(500); });
    ScriptedServer second([](const std::string&, const std::string&, int) { return Answer(500); });
    Servers(first.port(), second.port());
    EXPECT_FALSE(Upload(0));
    Reply(0, Authorised());
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("uploadhead 0 " + kUploadFailed) == 1 && !Busy(); }));
    // One request on each server: the first is not tried again before the second, and nothing
    // follows the second failure.
    ASSERT_EQ(first.Heads().size(), 1u);
    ASSERT_EQ(second.Heads().size(), 1u);
    EXPECT_EQ(first.Heads()[0].rfind("POST /cgi-bin/cface/upload3 ", 0), 0u);
    EXPECT_EQ(second.Heads()[0].rfind("POST /cgi-bin/cface/upload3 ", 0), 0u);
    // Gives a surplus report time to arrive before the events are counted.
    LetCorePass();
    EXPECT_EQ(env.notify.Events().size(), 1u);
}

TEST_F(CustomHead, ATicketUpdateThatNeverAnswersEndsTheUploadInTime) {
    testsupport::ScopedManualClock clock;
    ScriptedServer server([](const std::string&, const std::string&, int) { return Answer(200); });
    Servers(server.port(), server.port());
    // Without a ticket the authorised upload cannot be posted; it asks for a ticket update and
    // waits in env.waiting.
    env.ticket.clear();
    EXPECT_FALSE(Upload());
    Reply(0, Authorised());
    RunOnCore([&] { EXPECT_EQ(env.waiting.size(), 1u); });
    EXPECT_TRUE(Busy());
    // Stops 1000 ms short of the limit, where nothing may be reported yet; the 2000 ms below then
    // pass it by 1000.
    clock->Advance(CCustomHeadUploadMgr::kSignatureWaitMs - 1000);
    LetCorePass();
    EXPECT_TRUE(env.notify.Events().empty());
    clock->Advance(2000);
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("uploadhead 0 " + kSignatureFailed) == 1; }));
    EXPECT_FALSE(Busy());
    // The wait is withdrawn as well as reported, so the late answer finds nothing to resume.
    RunOnCore([&] { EXPECT_TRUE(env.waiting.empty()); });
    // A late answer changes nothing; the next request is accepted.
    RunOnCore([&] { env.AnswerSignature(true); });
    EXPECT_EQ(env.notify.Events().size(), 1u);

    // An update that brings no ticket ends the request without asking again.
    clock->Advance(10000);
    EXPECT_FALSE(Upload());
    Reply(1, Authorised());
    RunOnCore([&] { env.AnswerSignature(true); });
    // One update for the timed-out upload and one for this: an answer of true with the ticket
    // still empty must not start a third.
    EXPECT_EQ(env.signatureRequests, 2);
    EXPECT_EQ(env.notify.Count("uploadhead 0 " + kUploadFailed), 1u);
    EXPECT_FALSE(Busy());

    // With the ticket there once the update answers, the upload goes on.
    clock->Advance(10000);
    EXPECT_FALSE(Upload());
    Reply(2, Authorised());
    // The ticket has to be in place before the update answers, since the answer is what makes the
    // upload look for it again.
    env.ticket = kTicket;
    RunOnCore([&] { env.AnswerSignature(true); });
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("uploadhead 1") == 1; }));
    // Only this last upload reached the server; the two that ended without a ticket posted
    // nothing.
    EXPECT_TRUE(server.Heads().size() == 1u);
}

}  // namespace
