// Raw client/server commands relayed for the shell (command 436 against the
// loopback service after a real sign-in), their time-outs and refusals, the
// owner of a late result, and the cached tickets.
#include "engine/signin/extcmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/core/action.h"
#include "engine/core/imnotify.h"
#include "platform/os/thread.h"
#include "tests/engine/signin/signin_fixture.h"
#include "tests/support/quiet_notify.h"

namespace {

using Bytes = std::vector<uint8_t>;
using signin_test::SignInFixture;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

tag_st_buf Buf(const Bytes& b) {
    tag_st_buf out;
    out.Assign(b.data(), int(b.size()));
    return out;
}

Bytes ToBytes(const tag_st_buf& b) { return b.IsEmpty() ? Bytes() : Bytes(b.pData, b.pData + b.dwLen); }

std::string Hex(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

struct CmdResult {
    uint16_t cmd;
    uint32_t value;
    Bytes request;
    bool hasReply;
    Bytes reply;
    uint8_t code;
    uint32_t thread;
};

// Records the raw-command outcomes; the other notifications are not expected.
class RawNotify : public testsupport::QuietNotify {
public:
    bool OnSendCSCmdResult(uint16_t cmd, uint32_t value, const tag_st_buf& request, const tag_st_buf* reply,
                           uint8_t code) override {
        std::lock_guard<std::mutex> g(mu);
        results.push_back({cmd, value, ToBytes(request), reply != nullptr, reply ? ToBytes(*reply) : Bytes(), code,
                           os::CurrentThreadId()});
        if (onResult) onResult(results.back());
        return true;
    }
    std::vector<CmdResult> Results() {
        std::lock_guard<std::mutex> g(mu);
        return results;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(mu);
        return results.size();
    }
    std::function<void(const CmdResult&)> onResult;

private:
    std::mutex mu;
    std::vector<CmdResult> results;
};

// A handshake request head: version 2, sub-type, then a few bytes.
Bytes Handshake(uint8_t sub) { return {0x00, 0x02, sub, 0x01, 0x04, 0xAA, 0xBB}; }

Bytes Ack(uint8_t sub) {
    Bytes b = {0x00, 0x02, sub};
    b.resize(11, 0);
    return b;
}

// ---- codec ----

TEST(CmdHelperCodec, BodyGoesOutAndComesBackAsItIs) {
    CCmdHelperCodec codec;
    struct Case {
        const char* name;
        Bytes body;
    };
    const Case cases[] = {{"empty", {}}, {"one byte", {0x7F}}, {"handshake", Handshake(1)}, {"zeros", Bytes(300, 0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tag_pt_xcmd_rq* rq = tag_pt_xcmd_rq::CreateInstance();
        rq->bufBody = Buf(c.body);
        CByteBuffer out;
        ASSERT_TRUE(codec.Encode(rq, out));
        EXPECT_EQ(Bytes(out.GetData(), out.GetData() + out.GetLength()), c.body);
        tag_pt_obj* rs = nullptr;
        EXPECT_TRUE(codec.Decode(c.body.data(), uint32_t(c.body.size()), &rs, rq));
        auto* x = dynamic_cast<tag_pt_xcmd_rs*>(rs);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(ToBytes(x->bufBody), c.body);
        EXPECT_EQ(x->bufBody.IsEmpty(), c.body.empty());
        rs->UnlockRelease();
        rq->UnlockRelease();
    }
}

// ---- tickets ----

TEST(ExtCmdHelper, CachedTicketsByAge) {
    testsupport::ScopedManualClock clock(1000, 1700000000);
    testsupport::TempDir dir;
    tag_user_signatures& sig = GetInfoCenter()->GetUserStore()->Signatures();
    sig.bufSig17 = Buf({1, 7});
    sig.bufKey4 = Buf({4, 1});
    sig.bufKey4Second = Buf({4, 2});
    sig.bufSig37 = Buf({3, 7});
    struct Case {
        uint32_t type;
        int64_t age;  // seconds since the update; negative: update in the future
        bool ok;
        Bytes expect;
    };
    const Case cases[] = {
        {17, 0, true, {1, 7}},           {17, 900, true, {1, 7}},        {17, 901, false, {}},
        {17, -1, false, {}},             {4, 7200, true, {4, 2}},        {4, 7201, false, {}},
        {4, -100, false, {}},            {37, 0, true, {3, 7}},          {37, 100000000, true, {3, 7}},
        {37, -5, true, {3, 7}},          {5, 0, false, {}},              {0, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " age " + std::to_string(c.age));
        sig.dwUpdateTime = uint32_t(1700000000 - c.age);
        tag_st_buf out = Buf({0xEE});
        EXPECT_EQ(GetExtCmdHelper()->GetCachedTicket(out, c.type), c.ok);
        EXPECT_EQ(ToBytes(out), c.ok ? c.expect : Bytes{0xEE});
    }
    // An empty ticket is none, however fresh the update.
    sig.dwUpdateTime = 1700000000;
    sig.bufSig37.Clear();
    sig.bufSig17.Clear();
    sig.bufKey4Second.Clear();
    for (uint32_t type : {37u, 17u, 4u}) {
        tag_st_buf out;
        EXPECT_FALSE(GetExtCmdHelper()->GetCachedTicket(out, type)) << type;
    }
}

// ---- refusal without a running processor ----

TEST(ExtCmdHelper, RefusedCommandReportsNotSentOnce) {
    RawNotify notify;
    testsupport::EnsureCoreThread();
    bool sent = true;
    RunOnCore([&] {
        SetIMNotify(&notify);
        sent = GetExtCmdHelper()->SendCSCmd(436, 77, Buf(Handshake(1)), 0);
        SetIMNotify(nullptr);
    });
    EXPECT_FALSE(sent);
    auto r = notify.Results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, 436);
    EXPECT_EQ(r[0].value, 77u);
    EXPECT_EQ(r[0].request, Handshake(1));
    EXPECT_FALSE(r[0].hasReply);
    EXPECT_EQ(r[0].code, RAWCMD_NOTSENT);
}

// ---- against the service, signed in ----

class RawCmdTest : public SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(SignIn(std::to_string(signin_test::kUin), signin_test::kPassword).code, 0u);
        RunOnCore([&] { SetIMNotify(&raw); });
    }

    // Sends through the engine's request interface from this thread.
    void Send(uint16_t cmd, uint32_t value, const Bytes& body, uint8_t noReply = 0) {
        EXPECT_TRUE(GetIMEngine()->SendCSCmd(cmd, value, Buf(body), noReply));
    }
    std::string Handshakes(const std::string& what) { return svc->Command("handshake " + what); }

    RawNotify raw;
};

TEST_F(RawCmdTest, HandshakeIsAnsweredOnTheCoreThread) {
    struct Case {
        uint8_t sub;
        uint8_t ack;
    };
    const Case cases[] = {{1, 17}, {2, 18}, {3, 19}, {9, 20}};
    uint32_t value = 0xFFFFFFF0u;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.sub));
        const size_t before = raw.Count();
        Send(436, ++value, Handshake(c.sub));
        ASSERT_TRUE(WaitUntil([&] { return raw.Count() > before; }));
        CmdResult r = raw.Results().back();
        EXPECT_EQ(r.cmd, 436);
        EXPECT_EQ(r.value, value);
        EXPECT_EQ(r.code, RAWCMD_REPLY);
        ASSERT_TRUE(r.hasReply);
        EXPECT_EQ(r.reply, Ack(c.ack));
        EXPECT_EQ(r.request, Handshake(c.sub));
        EXPECT_EQ(r.thread, GetCoreThreadId());
        // The service read the very bytes, under the session key.
        EXPECT_EQ(Handshakes("last"), "ok " + Hex(Handshake(c.sub)));
    }
    LetCorePass();
    EXPECT_EQ(raw.Count(), 4u);
}

// Posted from this thread by a sender inside the engine (the call
// handshakes' bridge): the command goes out on the core thread and its
// outcome reaches the sender's result sink there, not the notify object.
TEST_F(RawCmdTest, PostedCommandReportsToItsResultSink) {
    struct Sink : IRawCmdResultSink {
        void OnRawCmdResult(uint16_t cmd, uint32_t value, const tag_st_buf& request, const tag_st_buf* reply,
                            uint8_t code) override {
            std::lock_guard<std::mutex> g(mu);
            results.push_back({cmd, value, ToBytes(request), reply != nullptr, reply ? ToBytes(*reply) : Bytes(),
                               code, os::CurrentThreadId()});
        }
        std::vector<CmdResult> Results() {
            std::lock_guard<std::mutex> g(mu);
            return results;
        }
        std::mutex mu;
        std::vector<CmdResult> results;
    };
    // Kept for the process, as the engine's senders are.
    static Sink* sink = new Sink;
    ASSERT_TRUE(GetExtCmdHelper()->PostCSCmd(436, 91, Buf(Handshake(1)), sink));
    ASSERT_TRUE(WaitUntil([&] { return !sink->Results().empty(); }));
    LetCorePass();
    const std::vector<CmdResult> r = sink->Results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, 436);
    EXPECT_EQ(r[0].value, 91u);
    EXPECT_EQ(r[0].code, RAWCMD_REPLY);
    ASSERT_TRUE(r[0].hasReply);
    EXPECT_EQ(r[0].reply, Ack(17));
    EXPECT_EQ(r[0].request, Handshake(1));
    EXPECT_EQ(r[0].thread, GetCoreThreadId());
    EXPECT_EQ(raw.Count(), 0u);
}

// An empty body goes out empty (the service reads nothing and answers
// nothing); with the no-reply flag nothing at all is reported.
TEST_F(RawCmdTest, EmptyBodyWithoutReply) {
    Send(436, 5, {}, 1);
    ASSERT_TRUE(WaitUntil([&] { return Handshakes("count") == "ok 1"; }));
    EXPECT_EQ(Handshakes("last"), "ok -");
    Advance(40000);
    EXPECT_EQ(raw.Count(), 0u);
}

struct FailCase {
    const char* name;
    const char* control;  // makes the service fail the handshake
    uint32_t advanceMs;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RawCmdFails : public RawCmdTest, public ::testing::WithParamInterface<FailCase> {};

// Silence and an error answer both end in a time-out (code 1, no reply),
// reported once, never as an empty reply.
TEST_P(RawCmdFails, ReportedAsTimeOut) {
    const FailCase& c = GetParam();
    ASSERT_TRUE(svc->Ok(c.control));
    Send(436, 42, Handshake(1));
    ASSERT_TRUE(WaitUntil([&] { return Handshakes("count") == "ok 1"; }));
    Advance(c.advanceMs);
    ASSERT_TRUE(WaitUntil([&] { return raw.Count() > 0; }));
    Advance(20000);
    auto r = raw.Results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, 42u);
    EXPECT_EQ(r[0].code, RAWCMD_TIMEOUT);
    EXPECT_FALSE(r[0].hasReply);
    EXPECT_EQ(r[0].thread, GetCoreThreadId());
}

INSTANTIATE_TEST_SUITE_P(Service, RawCmdFails,
                         ::testing::Values(FailCase{"silent", "handshake silent on", 17000},
                                           FailCase{"error", "cs fault error 436", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller value stands for an owner through an id table: a result that
// comes after the owner is gone finds nothing and is dropped.
TEST_F(RawCmdTest, ResultForAGoneOwnerIsDropped) {
    struct Owner {
        explicit Owner(CZRIdTable<Owner>& t) : table(t), id(t.Add(this)) {}
        ~Owner() { table.RemoveObject(this); }
        CZRIdTable<Owner>& table;
        uint32_t id;
        std::vector<Bytes> replies;
    };
    CZRIdTable<Owner> owners;
    std::atomic<int> dropped{0};
    raw.onResult = [&](const CmdResult& r) {
        if (Owner* o = owners.Find(r.value)) {
            o->replies.push_back(r.reply);
        } else {
            ++dropped;
        }
    };
    auto kept = std::make_unique<Owner>(owners);
    auto gone = std::make_unique<Owner>(owners);
    const uint32_t goneId = gone->id;
    ASSERT_TRUE(svc->Ok("handshake silent on"));
    Send(436, goneId, Handshake(1));
    ASSERT_TRUE(WaitUntil([&] { return Handshakes("count") == "ok 1"; }));
    gone.reset();
    ASSERT_TRUE(svc->Ok("handshake silent off"));
    Send(436, kept->id, Handshake(2));
    ASSERT_TRUE(WaitUntil([&] { return raw.Count() == 1; }));
    Advance(17000);
    ASSERT_TRUE(WaitUntil([&] { return raw.Count() == 2; }));
    EXPECT_EQ(dropped.load(), 1);
    ASSERT_EQ(kept->replies.size(), 1u);
    EXPECT_EQ(kept->replies[0], Ack(18));
    EXPECT_EQ(owners.Find(goneId), nullptr);
}

}  // namespace
