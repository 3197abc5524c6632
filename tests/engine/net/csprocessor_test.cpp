// The CS processor against the loopback service (tools/localsvc, run as a
// child process): replies, faults, pushes, held-back requests, stops and
// closes, with the manual clock driving tries and time-outs.
#include "engine/net/csprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/components.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

// Must match the service's echo command.
constexpr uint16_t kEcho = 0x7E01;
constexpr uint32_t kUin = 10001;
// The service gets this key on its command line when the fixture builds svc, so both ends share it
// before the first request. Change it in one place only: StartProcessor and the svc member both
// read it from here.
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";
// The service does not know this key at start; the test that uses it registers it with "cs addkey"
// before sending.
constexpr char kOwnKeyHex[] = "f0e0d0c0b0a090807060504030201000";

// Reads two digits per byte, so "0a0b" gives {0x0a, 0x0b}. The bound i + 1 < size() drops an odd
// last digit, and an empty string gives no bytes. std::stoul throws if a pair does not begin with
// a number.
Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Lower-case digits, high nibble first (0xa5 becomes "a5"), because the result is compared as text
// with the service's "cs body" answer.
std::string ToHex(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

tag_st_buf Buf(const Bytes& b) {
    tag_st_buf out;
    out.Assign(b.data(), int(b.size()));
    return out;
}

// Steps by 7 modulo 256: with seed 1 the bytes run 1, 8, 15 and so on, and index 37 wraps from 260
// to 4. Since 7 is odd, the pattern takes 256 bytes to repeat, so a shifted or cut body shows up
// in a comparison, while long payloads still hold repeats for a compressor to find.
Bytes Payload(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// A request whose body is a byte string, answered by the service's echo.
struct EchoRq : tag_pt_cs_rq {
    static EchoRq* CreateInstance() { return new EchoRq; }
    Bytes payload;
};

// Replies are decoded into tag_pt_cs_svrpush because its bufBody can hold raw bytes;
// Recorder::OnReply casts back to that type to read them. One instance serves all requests of a
// test.
class EchoCodec : public CCmdCodecBase<EchoRq, tag_pt_cs_svrpush> {
protected:
    bool EncodeBody() override {
        // An empty payload counts as success without calling AddBuf, so a body of zero bytes is a
        // valid request.
        return m_pRq->payload.empty() || m_pWriter->AddBuf(m_pRq->payload.data(), uint32_t(m_pRq->payload.size()));
    }
    bool DecodeBody(EchoRq*) override {
        // Whatever is left in the reader is the body; there is no inner length field to check
        // against.
        uint32_t n = m_pReader->GetBufferByteLeft();
        const uint8_t* p = nullptr;
        // Returns before touching bufBody, so an empty echo is a successful reply and not a decode
        // failure.
        if (n == 0) return true;
        return m_pReader->GetBufPtr(p, int(n)) && m_pRs->bufBody.Assign(p, int(n));
    }
};

// Most tests leave seq at 0 and have several such requests pending together, expecting none to
// displace another. Only a test about clashing sequences passes a fixed value.
EchoRq* NewEcho(const Bytes& payload, uint16_t seq = 0) {
    EchoRq* rq = EchoRq::CreateInstance();
    rq->wCmd = kEcho;
    rq->wSeq = seq;
    rq->payload = payload;
    return rq;
}

// Records every outcome; outcomes arrive on the core thread.
class Recorder : public IZRNetSendSinkSafe {
public:
    // rq serves as an identity to compare with; the body is a copy, so a record does not depend on
    // the reply object living past the callback.
    struct Reply {
        tag_pt_cs_rq* rq;
        uint16_t cmd;
        uint16_t seq;
        Bytes body;
    };
    // Runs on the core thread while the test thread polls the counters, hence the lock.
    int OnReply(tag_pt_cs_rs* rs, tag_pt_cs_rq* rq) override {
        std::lock_guard<std::mutex> g(mu);
        Reply r{rq, rs->wCmd, rs->wSeq, {}};
        // A reply of another type is still recorded, with an empty body, so it counts as an
        // outcome.
        if (auto* push = dynamic_cast<tag_pt_cs_svrpush*>(rs))
            r.body.assign(push->bufBody.pData, push->bufBody.pData + push->bufBody.dwLen);
        replies.push_back(r);
        return 0;
    }
    int OnTimeOut(tag_pt_cs_rq* rq) override {
        std::lock_guard<std::mutex> g(mu);
        timeouts.push_back(rq);
        return 0;
    }
    size_t Replies() {
        std::lock_guard<std::mutex> g(mu);
        return replies.size();
    }
    size_t TimeOuts() {
        std::lock_guard<std::mutex> g(mu);
        return timeouts.size();
    }
    // Takes the lock twice in a row and never nested, since std::mutex is not recursive. Both
    // lists only grow, so the sum lies between the number of outcomes when the call began and when
    // it ended.
    size_t Outcomes() { return Replies() + TimeOuts(); }
    // How often each request was reported, whatever the way.
    int CountFor(tag_pt_cs_rq* rq) {
        // Matches by address, which works because the fixture holds a reference to each request
        // until TearDown, so no address is reused within a test.
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& r : replies) n += r.rq == rq;
        for (auto* t : timeouts) n += t == rq;
        return n;
    }

    // Guards both lists. Tests that index replies directly first wait until the expected entry is
    // there.
    std::mutex mu;
    std::vector<Reply> replies;
    std::vector<tag_pt_cs_rq*> timeouts;
};

// Records pushes and answers each with an echo request carrying "ack".
class PushHandler : public IServerPushMsgSink {
public:
    struct Push {
        uint16_t cmd;
        uint16_t seq;
        Bytes body;
    };
    void OnServerPushMsg(uint16_t cmd, tag_pt_cs_svrpush* push, tag_pt_cs_rq** reply, IZRCmdCodec** codec) override {
        // Locked against Pushes(), which the test thread calls while pushes are still coming in.
        std::lock_guard<std::mutex> g(mu);
        pushes.push_back({cmd, push->wSeq, Bytes(push->bufBody.pData, push->bufBody.pData + push->bufBody.dwLen)});
        // Without an answer both out parameters stay as the caller set them. With one, the new
        // request is handed over and not kept here, while the codec stays owned by this handler
        // and must outlive the sending of the acknowledgement.
        if (answer) {
            *reply = NewEcho({'a', 'c', 'k'});
            *codec = &ackCodec;
        }
    }
    std::vector<Push> Pushes() {
        // Returns a copy made under the lock, so a test can walk it while the core thread appends
        // more.
        std::lock_guard<std::mutex> g(mu);
        return pushes;
    }

    bool answer = true;
    EchoCodec ackCodec;
    std::mutex mu;
    std::vector<Push> pushes;
};

// Global because the handler is a plain function with no context to carry. The fixture does not
// reset it, so a test either zeroes it first or compares with the value it read before. Atomic
// because the test thread reads it directly.
std::atomic<int> g_netBroken{0};
void CountNetBroken() { ++g_netBroken; }

// Each test gets its own service process, manual clock, log capture and sink. Requests go from the
// test thread through RunOnCore to the processor, then over loopback to the service; outcomes come
// back on the core thread into sink, where the test polls for them. Time-outs move only when a
// test calls Advance.
class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its service.
        ASSERT_TRUE(svc.Start());
        testsupport::EnsureCoreThread();
        SetCSNetBrokenHandler(&CountNetBroken);
    }
    void TearDown() override {
        // Both steps run on the core thread, and the processor goes first: it may still hold or
        // report requests, so the test's references are given up only after it is gone.
        RunOnCore([&] {
            proc.reset();
            for (auto* rq : requests) rq->UnlockRelease();
            requests.clear();
        });
        SetCSNetBrokenHandler(nullptr);
    }

    // A running processor; with a key the session is set (extended header).
    void StartProcessor(bool withKey = true, int kind = IPPROTO_TCP) {
        // Handler, server and session are all in place before Start, so nothing can arrive for a
        // half-configured processor. Without a key SetSession is not called at all, which is what
        // makes the short header case possible.
        RunOnCore([&] {
            proc = std::make_unique<CZRCSProcessor>(kind);
            proc->SetPushHandler(&pushes);
            proc->SetServer("127.0.0.1", kind == IPPROTO_TCP ? svc.CsTcpPort() : svc.CsUdpPort());
            // Leaving this out differs from setting an empty key: here not even the account is
            // known to the processor.
            if (withKey) proc->SetSession(kUin, 3881, 26075, Buf(FromHex(kKeyHex)));
            ASSERT_TRUE(proc->Start());
        });
        // Start returning true does not yet mean connected, so this polls the channel, asking on
        // the core thread where the processor lives.
        ASSERT_TRUE(WaitUntil([&] {
            bool up = false;
            RunOnCore([&] { up = proc->GetChannel().IsConnected(); });
            return up;
        }));
    }

    // Sends a request on the core thread; the test keeps a reference to it.
    tag_pt_cs_rq* Send(EchoRq* rq, bool expect = true) {
        // Starts as false, so a call that never ran on the core thread fails the check below.
        bool ok = false;
        RunOnCore([&] { ok = proc->SendData(rq, &codec, &sink); });
        EXPECT_EQ(ok, expect);
        // Kept even when SendData refuses, so TearDown has one place to release from and the
        // returned pointer stays valid for comparison.
        requests.push_back(rq);
        return rq;
    }

    // Jumps the clock in one step, then lets the core thread run so due timers fire before this
    // returns. It does not wait for the service process: a resend triggered here may still be on
    // its way, so tests poll Received() before moving the clock again.
    void Advance(uint32_t ms) {
        clock->Advance(ms);
        LetCorePass();
        LetCorePass();
    }

    // Counts over the whole life of the service, retries included: one request tried twice gives
    // 2.
    int Received(uint16_t cmd = kEcho) { return svc.Count("cs received " + std::to_string(cmd)); }

    // Declared first, so the manual clock is in place before the other members are built and goes
    // away after them.
    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    testsupport::LocalSvcProcess svc{{std::string("--cs-key=") + kKeyHex}};
    // Requests are sent with this as their sink; it outlives proc, which TearDown destroys before
    // any member goes.
    CWeakFinal<Recorder> sink;
    PushHandler pushes;
    EchoCodec codec;
    std::unique_ptr<CZRCSProcessor> proc;
    // The test's own reference to each request, released in TearDown.
    std::vector<tag_pt_cs_rq*> requests;
};

// ---- answered ----

struct AnswerCase {
    const char* name;
    const char* fault;  // service fault list
    bool session;       // extended header with the session key
    bool encrypt;
    // The request carries its key in bufKey and does not rely on a session.
    bool ownKey;
    int kind;
    size_t size;
};
// gtest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ProcessorAnswered : public ProcessorTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProcessorAnswered, ReplyReachesTheSinkOnce) {
    const AnswerCase& c = GetParam();
    // Set before the processor starts, so the first reply is already shaped by it.
    ASSERT_TRUE(svc.Ok(std::string("cs fault ") + c.fault));
    // The service must know the key before the request arrives, or it could not open the body.
    if (c.ownKey) { ASSERT_TRUE(svc.Ok(std::string("cs addkey ") + kOwnKeyHex)); }
    StartProcessor(c.session, c.kind);
    Bytes payload = Payload(c.size);
    EchoRq* rq = NewEcho(payload);
    rq->bEncrypt = c.encrypt;
    if (c.ownKey) rq->bufKey = Buf(FromHex(kOwnKeyHex));
    Send(rq);
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() > 0; }));
    // The wait ends at the first outcome; this pass gives a second, unwanted one the chance to
    // show before the counts are checked.
    LetCorePass();
    ASSERT_EQ(sink.Replies(), 1u);
    EXPECT_EQ(sink.TimeOuts(), 0u);
    const Recorder::Reply& r = sink.replies[0];
    EXPECT_EQ(r.rq, rq);
    EXPECT_EQ(r.cmd, kEcho);
    EXPECT_EQ(r.body, payload);
    // The service saw the plain body the codec wrote.
    EXPECT_EQ(svc.Command("cs body " + std::to_string(kEcho)), "ok " + (payload.empty() ? "-" : ToHex(payload)));
    // An answered request must also leave the pending list, or it would be tried again later.
    RunOnCore([&] { EXPECT_EQ(proc->GetPendingCount(), 0u); });
}

INSTANTIATE_TEST_SUITE_P(
    CSProc, ProcessorAnswered,
    ::testing::Values(AnswerCase{"SessionKey", "none", true, true, false, IPPROTO_TCP, 40},
                      AnswerCase{"EmptyBody", "none", true, true, false, IPPROTO_TCP, 0},
                      AnswerCase{"PlainShortHeader", "none", false, false, false, IPPROTO_TCP, 40},
                      AnswerCase{"OwnKeyBeforeSession", "none", false, true, true, IPPROTO_TCP, 40},
                      AnswerCase{"Gzip", "gzip", true, true, false, IPPROTO_TCP, 3000},
                      AnswerCase{"Pkzip", "pkzip", true, true, false, IPPROTO_TCP, 3000},
                      AnswerCase{"PkzipStored", "pkzip-stored", true, true, false, IPPROTO_TCP, 300},
                      AnswerCase{"ReplyLargerThanReceiveBuffer", "none", true, true, false, IPPROTO_TCP, 8000},
                      AnswerCase{"Udp", "none", true, true, false, IPPROTO_UDP, 200},
                      AnswerCase{"UdpGzip", "gzip", true, true, false, IPPROTO_UDP, 600}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- faults ----

TEST_F(ProcessorTest, ErrorFlagIsATimeOut) {
    ASSERT_TRUE(svc.Ok("cs fault error"));
    StartProcessor();
    tag_pt_cs_rq* rq = Send(NewEcho(Payload(10)));
    // The clock has not been moved, so this outcome comes from the flagged reply itself and not
    // from a timer.
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() > 0; }));
    LetCorePass();
    EXPECT_EQ(sink.Replies(), 0u);
    EXPECT_EQ(sink.CountFor(rq), 1);
    EXPECT_TRUE(log.Contains("CS", "wFlag = 0x01"));
}

// Pins the default schedule: first try at 0 ms, second at 8000, time-out at 16000. Each edge is
// checked one millisecond early and then on the spot.
TEST_F(ProcessorTest, NeverAnsweredIsTriedThenTimesOut) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor();
    tag_pt_cs_rq* rq = Send(NewEcho(Payload(10)));
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 1; }));
    ASSERT_EQ(Received(), 1);
    Advance(7999);
    EXPECT_EQ(Received(), 1);
    Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 2; }));
    ASSERT_EQ(Received(), 2);
    // The second wait starts at the resend, so this stands at 15999 ms in all, one short of the
    // time-out.
    Advance(7999);
    EXPECT_EQ(sink.Outcomes(), 0u);
    Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 1; }));
    ASSERT_EQ(sink.Outcomes(), 1);
    EXPECT_EQ(sink.CountFor(rq), 1);
    EXPECT_EQ(sink.Replies(), 0u);
    // Far past the schedule, to show that neither a third try nor a second report follows.
    Advance(30000);
    EXPECT_EQ(Received(), 2);
    EXPECT_EQ(sink.Outcomes(), 1u);
}

TEST_F(ProcessorTest, DuplicateReplyIsDeliveredOnce) {
    ASSERT_TRUE(svc.Ok("cs fault twice"));
    StartProcessor();
    Send(NewEcho(Payload(10)));
    // This line is logged when the second copy is recognised. Counting replies before it appears
    // would pass even if the copy were about to be delivered.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("CS", ">>>>>>Already Recv cmd[0x7e01]"); }));
    LetCorePass();
    EXPECT_EQ(sink.Replies(), 1u);
    EXPECT_EQ(sink.TimeOuts(), 0u);
}

TEST_F(ProcessorTest, ReplyForAnotherAccountIsDropped) {
    ASSERT_TRUE(svc.Ok("cs fault otheruin"));
    StartProcessor();
    tag_pt_cs_rq* rq = Send(NewEcho(Payload(10)));
    // No outcome proves nothing until the reply has really been read, so wait for the log line
    // that reports the mismatch.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("CS", "bErrorUin = true"); }));
    LetCorePass();
    EXPECT_EQ(sink.Outcomes(), 0u);
    // It stays pending and ends the ordinary way.
    Advance(8000);
    // The second try must be out before the clock moves on.
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 2; }));
    EXPECT_EQ(Received(), 2);
    // Reaches 16000 ms, the end of the second try's wait; the dropped reply neither shortened nor
    // extended the schedule.
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 1; }));
    ASSERT_EQ(sink.Outcomes(), 1);
    EXPECT_EQ(sink.Replies(), 0u);
    EXPECT_EQ(sink.CountFor(rq), 1);
}

TEST_F(ProcessorTest, ReplyWhoseSinkIsGoneReachesNothing) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor();
    // On the heap so it can be destroyed while its request is still pending.
    auto gone = std::make_unique<CWeakFinal<Recorder>>();
    EchoRq* rq = NewEcho(Payload(10));
    RunOnCore([&] { ASSERT_TRUE(proc->SendData(rq, &codec, gone.get())); });
    requests.push_back(rq);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 1; }));
    ASSERT_EQ(Received(), 1);
    // Destroyed on the core thread, where callbacks run, so it cannot vanish in the middle of one.
    RunOnCore([&] { gone.reset(); });
    // From now on the service answers, so the try at 8000 ms gets a real reply that finds its sink
    // gone.
    ASSERT_TRUE(svc.Ok("cs fault none"));
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("CS", "Object invalid"); }));
    // The request is finished and removed even though nobody could be told.
    RunOnCore([&] { EXPECT_EQ(proc->GetPendingCount(), 0u); });
}

// ---- pushes ----

struct PushCase {
    const char* name;
    uint16_t cmd;
    const char* options;
    // How often the handler should see the push, which is also the number of acknowledgements
    // expected.
    size_t delivered;
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class ProcessorPush : public ProcessorTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(ProcessorPush, ReachesTheHandlerAndIsAcknowledged) {
    const PushCase& c = GetParam();
    StartProcessor();
    Send(NewEcho(Payload(4)));  // the service learns the session's form
    ASSERT_TRUE(WaitUntil([&] { return sink.Replies() >= 1; }));
    ASSERT_EQ(sink.Replies(), 1);
    std::string answer = svc.Command("cs push " + std::to_string(c.cmd) + " 0a0b0c0d " + c.options);
    ASSERT_EQ(answer.rfind("ok 0x", 0), 0u) << answer;
    // Skips "ok " and parses the rest; base 16 accepts the 0x prefix, so "ok 0x1a2b" gives 0x1a2b.
    uint16_t seq = uint16_t(std::stoul(answer.substr(3), nullptr, 16));
    ASSERT_TRUE(WaitUntil([&] { return pushes.Pushes().size() == c.delivered; }));
    LetCorePass();
    // Taken again after another core pass, so a late extra delivery fails the size check that
    // follows.
    auto got = pushes.Pushes();
    ASSERT_EQ(got.size(), c.delivered);
    for (const auto& p : got) {
        EXPECT_EQ(p.cmd, c.cmd);
        EXPECT_EQ(p.seq, seq);
        EXPECT_EQ(p.body, (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
    }
    // The acknowledgement carries the push's command and sequence.
    char want[32];
    // Lower-case and without padding to match the service's text: command 23 with sequence 0x1a2b
    // is looked for as "0x17:0x1a2b".
    std::snprintf(want, sizeof want, "0x%x:0x%x", c.cmd, seq);
    ASSERT_TRUE(WaitUntil([&] { return svc.Command("cs acks").find(want) != std::string::npos; }));
    EXPECT_EQ(svc.Command("cs body " + std::to_string(c.cmd)), "err none");
    // Acknowledgements are sent once, not retried.
    Advance(8000);
    Advance(8000);
    // Two full retry periods have passed. A push sent twice but delivered once has one
    // acknowledgement; the one delivered twice has two.
    EXPECT_EQ(svc.Count("cs acks"), int(c.delivered));
    // Still only the opening echo: acknowledgements bring no outcome to the test's sink.
    EXPECT_EQ(sink.Replies(), 1u);
}

// Command 0x81 is delivered once although it was sent twice, while a repeat of command 23 under
// the same sequence must reach the handler again.
INSTANTIATE_TEST_SUITE_P(CSProc, ProcessorPush,
                         ::testing::Values(PushCase{"Plain", 0x81, "", 1}, PushCase{"Compressed", 0x81, "gzip", 1},
                                           PushCase{"SentTwiceDeliveredOnce", 0x81, "twice", 1},
                                           PushCase{"SystemMessageTwiceDeliveredTwice", 23, "twice", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- held back until the key ----

TEST_F(ProcessorTest, HeldBackUntilTheKeyThenSent) {
    StartProcessor(false);
    // The account is set but the key is empty, so a request that wants encryption cannot be sealed
    // yet and has to wait.
    RunOnCore([&] { proc->SetSession(kUin, 3881, 26075, tag_st_buf()); });
    Bytes payload = Payload(24);
    EchoRq* rq = NewEcho(payload);
    Send(rq);
    LetCorePass();
    RunOnCore([&] { EXPECT_EQ(proc->GetCacheCount(), 1u); });
    EXPECT_TRUE(log.Contains("CS", "SessionKey Is NULL,Tmp Cache the SendData wCmd[0x7e01]"));
    EXPECT_EQ(Received(), 0);
    // A request that needs no key is not held back.
    EchoRq* plain = NewEcho(Payload(3));
    plain->bEncrypt = false;
    Send(plain);
    // The plain request overtakes the held one, so its reply is replies[0] and the held request's
    // reply will be replies[1].
    ASSERT_TRUE(WaitUntil([&] { return sink.Replies() >= 1; }));
    ASSERT_EQ(sink.Replies(), 1);

    RunOnCore([&] {
        // The key has to be set before the flush, because the held requests are sealed with it as
        // they go out.
        proc->SetSession(kUin, 3881, 26075, Buf(FromHex(kKeyHex)));
        proc->FireSendCacheData(true);
        EXPECT_EQ(proc->GetCacheCount(), 0u);
    });
    ASSERT_TRUE(WaitUntil([&] { return sink.Replies() >= 2; }));
    ASSERT_EQ(sink.Replies(), 2);
    EXPECT_EQ(sink.replies[1].rq, rq);
    EXPECT_EQ(sink.replies[1].body, payload);
    EXPECT_EQ(sink.TimeOuts(), 0u);
}

// The flush reports each held request inside the call, so the counts are checked as soon as
// RunOnCore returns, with no polling and no clock movement.
TEST_F(ProcessorTest, FlushWithoutKeyTimesOutHeldRequests) {
    StartProcessor(false);
    tag_pt_cs_rq* a = Send(NewEcho(Payload(5)));
    tag_pt_cs_rq* b = Send(NewEcho(Payload(6)));
    RunOnCore([&] { proc->FireSendCacheData(false); });
    EXPECT_EQ(sink.CountFor(a), 1);
    EXPECT_EQ(sink.CountFor(b), 1);
    EXPECT_EQ(sink.Replies(), 0u);
    // Gives a wrongly sent request time to leave before checking that the service got none.
    LetCorePass();
    EXPECT_EQ(Received(), 0);
}

// ---- every request gets its one outcome ----

TEST_F(ProcessorTest, StopReportsEveryPendingAndHeldRequestOnce) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor(false);
    std::vector<tag_pt_cs_rq*> all;
    // These need no key, so they go out and become pending; the fourth request below is held, so
    // Stop has to empty both lists.
    for (int i = 0; i < 3; ++i) {
        EchoRq* rq = NewEcho(Payload(5, uint8_t(i)));
        rq->bEncrypt = false;
        all.push_back(Send(rq));
    }
    all.push_back(Send(NewEcho(Payload(5))));  // held back: no key
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 3; }));
    ASSERT_EQ(Received(), 3);
    RunOnCore([&] {
        // Both lists are already empty when Stop returns. The argument comes back from
        // GetStopReason.
        proc->Stop(3);
        EXPECT_EQ(proc->GetPendingCount(), 0u);
        EXPECT_EQ(proc->GetCacheCount(), 0u);
        EXPECT_FALSE(proc->IsRunning());
        EXPECT_EQ(proc->GetStopReason(), 3);
    });
    for (auto* rq : all) EXPECT_EQ(sink.CountFor(rq), 1);
    // Together 40000 ms, well past the 16000 of a full schedule: a timer left behind would add a
    // second report.
    Advance(20000);
    Advance(20000);
    EXPECT_EQ(sink.Outcomes(), all.size());
    // A stopped processor takes nothing.
    Send(NewEcho(Payload(1)), false);
    EXPECT_TRUE(log.Contains("CS", "err CZRCSProcessor::SendData m_bRunning=false"));
}

TEST_F(ProcessorTest, CloseReportsEveryPendingRequestOnce) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor();
    std::vector<tag_pt_cs_rq*> all;
    for (int i = 0; i < 3; ++i) all.push_back(Send(NewEcho(Payload(5, uint8_t(i)))));
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 3; }));
    ASSERT_EQ(Received(), 3);
    // Earlier tests may have raised the counter, and this test checks for exactly 1.
    g_netBroken = 0;
    ASSERT_TRUE(svc.Ok("cs drop"));
    // The clock stands still, so these outcomes come from the lost connection and not from
    // time-outs.
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 3; }));
    ASSERT_EQ(sink.Outcomes(), 3);
    for (auto* rq : all) EXPECT_EQ(sink.CountFor(rq), 1);
    EXPECT_TRUE(log.Contains("CS", "nReason[1]"));
    // The test thread can see the third outcome while the close is still being handled. A call
    // posted to the core thread runs after that handling, so the state and the handler count are
    // final here.
    RunOnCore([&] {
        EXPECT_FALSE(proc->IsRunning());
        EXPECT_FALSE(proc->HasSessionKey());
        EXPECT_EQ(g_netBroken.load(), 1);
    });
    Advance(20000);
    EXPECT_EQ(sink.Outcomes(), 3u);
}

TEST_F(ProcessorTest, CloseMidSessionFault) {
    ASSERT_TRUE(svc.Ok("cs fault close"));
    StartProcessor();
    tag_pt_cs_rq* rq = Send(NewEcho(Payload(5)));
    // Comes without moving the clock: losing the connection ends the request at once, with no
    // second try.
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 1; }));
    ASSERT_EQ(sink.Outcomes(), 1);
    EXPECT_EQ(sink.CountFor(rq), 1);
    EXPECT_EQ(sink.Replies(), 0u);
}

TEST_F(ProcessorTest, RefusedConnectTimesOutWhatWaits) {
    // A second service is started only to learn a port that was really in use; it is gone at the
    // end of the inner scope, so connecting there is refused.
    uint16_t closed = 0;
    {
        testsupport::LocalSvcProcess other;
        ASSERT_TRUE(other.Start());
        closed = other.CsTcpPort();
    }
    EchoRq* rq = NewEcho(Payload(5));
    // Without this the request would be held back for lack of a key and would not be waiting on
    // the connection.
    rq->bEncrypt = false;
    // StartProcessor and Send are not used here, as the first would wait for a connection that
    // never comes, so the reference is kept by hand.
    requests.push_back(rq);
    // Started and sent in one go: the refusal may come on the very next pass.
    RunOnCore([&] {
        proc = std::make_unique<CZRCSProcessor>(IPPROTO_TCP);
        proc->SetServer("127.0.0.1", closed);
        ASSERT_TRUE(proc->Start());
        // Accepted while the connection is still being made; the request waits and must get its
        // outcome when the refusal arrives.
        EXPECT_TRUE(proc->SendData(rq, &codec, &sink));
    });
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 1; }));
    ASSERT_EQ(sink.Outcomes(), 1);
    EXPECT_EQ(sink.CountFor(rq), 1);
    RunOnCore([&] { EXPECT_FALSE(proc->IsRunning()); });
}

// Two requests under one (command, sequence): the older one is told at once,
// the newer one gets the reply, and neither is left without an outcome.
TEST_F(ProcessorTest, ReplacedPendingRequestStillGetsItsTimeOut) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor();
    tag_pt_cs_rq* older = Send(NewEcho(Payload(5), 0x4242));
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 1; }));
    ASSERT_EQ(Received(), 1);
    // Lifted after the older request was swallowed and before the newer one goes out, so only the
    // newer is answered.
    ASSERT_TRUE(svc.Ok("cs fault none"));
    tag_pt_cs_rq* newer = Send(NewEcho(Payload(6), 0x4242));
    // Checked without waiting: the older request is reported inside the SendData call that
    // replaces it.
    EXPECT_EQ(sink.CountFor(older), 1);
    ASSERT_TRUE(WaitUntil([&] { return sink.CountFor(newer) >= 1; }));
    ASSERT_EQ(sink.CountFor(newer), 1);
    ASSERT_EQ(sink.Replies(), 1u);
    EXPECT_EQ(sink.replies[0].rq, newer);
    EXPECT_EQ(sink.replies[0].seq, 0x4242);
    Advance(20000);
    Advance(20000);
    EXPECT_EQ(sink.CountFor(older), 1);
    EXPECT_EQ(sink.CountFor(newer), 1);
    // One try each: after being replaced the older request is not sent again, and the newer one
    // was answered on its first try.
    EXPECT_EQ(Received(), 2);
}

TEST_F(ProcessorTest, NoReplyRequestIsSentButNeverReported) {
    StartProcessor();
    EchoRq* rq = NewEcho(Payload(5));
    // With no reply awaited there is nothing to time out, so the request must not stay pending.
    rq->bNoReply = true;
    rq->cTryTimes = 1;
    Send(rq);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 1; }));
    // The service echoes it anyway: that answer is no push to acknowledge.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("CS", "Answer to a no-reply request"); }));
    Advance(20000);
    EXPECT_EQ(Received(), 1);
    EXPECT_EQ(sink.Outcomes(), 0u);
    EXPECT_TRUE(pushes.Pushes().empty());
    RunOnCore([&] { EXPECT_EQ(proc->GetPendingCount(), 0u); });
}

// ---- hostile servers ----

// The core thread still answers (a posted call comes back).
bool CoreAnswers() {
    bool ran = false;
    // ran turns true only if the posted call has run, so a stuck core thread shows as false.
    RunOnCore([&] { ran = true; });
    return ran;
}

struct StuckCase {
    const char* name;
    const char* fault;
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class ProcessorStuckReply : public ProcessorTest, public ::testing::WithParamInterface<StuckCase> {};

// A length prefix promising 65,535 bytes, then a byte now and then or
// nothing: every request ends on its own schedule, once, and the core thread
// keeps running; the packet never reaches anyone.
TEST_P(ProcessorStuckReply, RequestsTimeOutOnSchedule) {
    ASSERT_TRUE(svc.Ok(std::string("cs fault ") + GetParam().fault));
    StartProcessor();
    tag_pt_cs_rq* first = Send(NewEcho(Payload(10)));
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 1; }));
    // The clock has not moved since the first send, so both requests share one schedule: 2
    // received at 0 ms, 4 after the resends at 8000, both timed out at 16000.
    tag_pt_cs_rq* second = Send(NewEcho(Payload(20)));
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 2; }));
    EXPECT_TRUE(CoreAnswers());
    EXPECT_EQ(sink.Outcomes(), 0u);
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 4; }));
    EXPECT_EQ(Received(), 4);
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 2; }));
    LetCorePass();
    EXPECT_EQ(sink.TimeOuts(), 2u);
    EXPECT_EQ(sink.CountFor(first), 1);
    EXPECT_EQ(sink.CountFor(second), 1);
    EXPECT_TRUE(pushes.Pushes().empty());
    RunOnCore([&] { EXPECT_EQ(proc->GetPendingCount(), 0u); });
    // The server giving up is an ordinary close.
    const int before = g_netBroken.load();
    ASSERT_TRUE(svc.Ok("cs drop"));
    // Compared with the value before the drop, as the counter carries over from earlier tests.
    ASSERT_TRUE(WaitUntil([&] { return g_netBroken.load() >= before + 1; }));
    EXPECT_EQ(g_netBroken.load(), before + 1);
    EXPECT_EQ(sink.Outcomes(), 2u);
}

INSTANTIATE_TEST_SUITE_P(CSProc, ProcessorStuckReply,
                         ::testing::Values(StuckCase{"EndlessSlowReply", "slow"},
                                           StuckCase{"PromisedBytesNeverCome", "stall"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply sealed with a key that is not the session's fails at once, and
// is not tried again.
TEST_F(ProcessorTest, ReplySealedWithAnotherKeyTimesOutOnce) {
    ASSERT_TRUE(svc.Ok("cs fault otherkey"));
    StartProcessor();
    tag_pt_cs_rq* rq = Send(NewEcho(Payload(10)));
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= 1; }));
    LetCorePass();
    EXPECT_EQ(sink.TimeOuts(), 1u);
    EXPECT_EQ(sink.CountFor(rq), 1);
    EXPECT_TRUE(log.Contains("CS", "DecodeBody Fail"));
    // Passes both moments of the normal schedule, 8000 and 16000 ms, where a request left pending
    // would be resent or reported again.
    Advance(8000);
    Advance(8000);
    EXPECT_EQ(Received(), 1);
    EXPECT_EQ(sink.Outcomes(), 1u);
    EXPECT_TRUE(pushes.Pushes().empty());
}

// A flood of pushes: each reaches the handler once and is acknowledged, and
// a request sent meanwhile still gets its reply.
TEST_F(ProcessorTest, PushFloodIsDeliveredAndAcknowledged) {
    constexpr int kFlood = 2000;
    StartProcessor();
    Send(NewEcho(Payload(4)));  // the service learns the session's form
    ASSERT_TRUE(WaitUntil([&] { return sink.Replies() >= 1; }));
    ASSERT_EQ(svc.Command("cs flood 0x81 " + std::to_string(kFlood) + " 0a0b0c0d"), "ok " + std::to_string(kFlood));
    Bytes payload = Payload(30);
    // Sent while the flood is under way, so its reply has to find its place among the pushes.
    Send(NewEcho(payload));
    ASSERT_TRUE(WaitUntil([&] { return pushes.Pushes().size() >= size_t(kFlood); }));
    ASSERT_TRUE(WaitUntil([&] { return sink.Replies() >= 2; }));
    // Waited for separately, since acknowledgements still have to travel to the service after the
    // handler has seen the pushes.
    ASSERT_TRUE(WaitUntil([&] { return svc.Count("cs acks 0x81") >= kFlood; }));
    LetCorePass();
    EXPECT_EQ(pushes.Pushes().size(), size_t(kFlood));
    EXPECT_EQ(svc.Count("cs acks 0x81"), kFlood);
    EXPECT_EQ(sink.Replies(), 2u);
    EXPECT_EQ(sink.replies[1].body, payload);
    EXPECT_EQ(sink.TimeOuts(), 0u);
}

// A server that stops reading: what the engine sends piles up in the socket
// and then in the channel, and every request still ends once on its schedule.
TEST_F(ProcessorTest, ServerThatNeverReadsStillTimesEveryRequestOut) {
    // With 9000 bytes each the bodies alone come to 13.5 million bytes, meant to be more than the
    // sockets at both ends will buffer.
    constexpr int kRequests = 1500;
    ASSERT_TRUE(svc.Ok("cs fault noread"));
    StartProcessor();
    std::vector<EchoRq*> sent;
    // In batches, each well within a core call's patience on a slow machine;
    // the clock stands still meanwhile.
    for (int first = 0; first < kRequests; first += 100) {
        RunOnCore([&] {
            for (int i = first; i < std::min(first + 100, kRequests); ++i) {
                EchoRq* rq = NewEcho(Payload(9000, uint8_t(i)));
                // A fatal failure here leaves only the lambda, so the outer loop would go on with
                // the next batch.
                ASSERT_TRUE(proc->SendData(rq, &codec, &sink));
                sent.push_back(rq);
            }
        });
    }
    for (EchoRq* rq : sent) requests.push_back(rq);
    // The socket fills up; what waits behind it loses tries once it has been
    // blocked for a second.
    ASSERT_TRUE(WaitUntil([&] {
        // The condition also drives time: each round that finds no log line moves the clock 200
        // ms, so about five rounds make up the second of blocking.
        if (log.Contains("TCPChannel", "Send Fail socket Full")) return true;
        Advance(200);
        LetCorePass();
        return false;
    }));
    EXPECT_TRUE(CoreAnswers());
    // 24000 ms in steps of one try, more than the 16000 of a full schedule, whatever the loop
    // above has already used up.
    for (int i = 0; i < 3; ++i) Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return sink.Outcomes() >= size_t(kRequests); }));
    LetCorePass();
    EXPECT_EQ(sink.TimeOuts(), size_t(kRequests));
    EXPECT_EQ(sink.Replies(), 0u);
    for (EchoRq* rq : sent) EXPECT_EQ(sink.CountFor(rq), 1);
    RunOnCore([&] {
        EXPECT_EQ(proc->GetPendingCount(), 0u);
        // Data queued behind the blocked socket must go as well, not just the pending entries.
        EXPECT_EQ(proc->GetChannel().GetSendCount(), 0u);
    });
}

// ---- cancels and queries ----

struct CancelCase {
    const char* name;
    bool bySink;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class ProcessorCancel : public ProcessorTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ProcessorCancel, RemovesWithoutCallbackAndStopsResends) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor();
    tag_pt_cs_rq* a = Send(NewEcho(Payload(5)));
    // A sink of its own for b, so that a cancel by sink can tell the two requests apart.
    CWeakFinal<Recorder> other;
    EchoRq* b = NewEcho(Payload(6));
    RunOnCore([&] { ASSERT_TRUE(proc->SendData(b, &codec, &other)); });
    requests.push_back(b);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 2; }));
    ASSERT_EQ(Received(), 2);
    // Both ways must hit a alone: it is the only request on sink, and the only one with that
    // address.
    RunOnCore([&] {
        if (GetParam().bySink)
            proc->CancelBySink(sink.GetSafeSink());
        else
            proc->CancelByUser(a);
        EXPECT_EQ(proc->GetPendingCount(), 1u);
    });
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return Received() >= 3; }));  // only b is tried again
    // Two first tries plus b's second; with a still pending it would be 4.
    ASSERT_EQ(Received(), 3);
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return other.Outcomes() >= 1; }));
    ASSERT_EQ(other.Outcomes(), 1);
    // A cancelled request gets no outcome at all, unlike one ended by Stop or a lost connection.
    EXPECT_EQ(sink.Outcomes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CSProc, ProcessorCancel,
                         ::testing::Values(CancelCase{"BySink", true}, CancelCase{"ByUser", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessorTest, IsSendingMatchesCommandUserValueAndPattern) {
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    StartProcessor();
    EchoRq* rq = NewEcho({0x10, 0x20, 0x30, 0x40});
    // The shift binds tighter than the or, so the low half is 2748 and the high half 7, the order
    // in which IsSending takes them below.
    rq->m_u64UserValue = uint64_t(7) << 32 | 2748;
    Send(rq);
    const uint8_t at1[] = {0x20, 0x30};
    const uint8_t wrong[] = {0x21};
    RunOnCore([&] {
        EXPECT_TRUE(proc->IsSending(kEcho));
        EXPECT_FALSE(proc->IsSending(kEcho + 1));
        EXPECT_TRUE(proc->IsSending(kEcho, 2748, 7));
        // Zero is compared like any other value; only kAnyValue leaves a half out of the match.
        EXPECT_FALSE(proc->IsSending(kEcho, 2748, 0));
        // Offset, length, bytes: two bytes from offset 1 of 10 20 30 40 are 20 30, which match.
        tag_st_cs_pattern match{1, 2, at1};
        tag_st_cs_pattern miss{1, 1, wrong};
        // Offset 3 plus length 2 runs past the four-byte body, which must count as no match.
        tag_st_cs_pattern past{3, 2, at1};
        EXPECT_TRUE(proc->IsSending(kEcho, IZRCSSender::kAnyValue, IZRCSSender::kAnyValue, &match));
        EXPECT_FALSE(proc->IsSending(kEcho, IZRCSSender::kAnyValue, IZRCSSender::kAnyValue, &miss));
        EXPECT_FALSE(proc->IsSending(kEcho, IZRCSSender::kAnyValue, IZRCSSender::kAnyValue, &past));
        std::vector<tag_pt_cs_rq*> list;
        EXPECT_TRUE(proc->GetPendingRequests(kEcho, list));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], rq);
        // The list comes with a reference of its own for each request, which the caller has to
        // give back.
        list[0]->UnlockRelease();
    });
}

// ---- the engine's instance ----

TEST(ProcessorInstance, ReplaceCarriesThePushHandlerOver) {
    testsupport::EnsureCoreThread();
    PushHandler handler;
    RunOnCore([&] {
        CZRCSProcessor* first = GetCSProcessor();
        // The cast compares the two as the same base type, as GetCSSender must return the very
        // same object.
        EXPECT_EQ(static_cast<IZRCSSender*>(first), GetCSSender());
        EXPECT_EQ(first, GetCSProcessor());
        EXPECT_EQ(first->GetKind(), IPPROTO_TCP);
        first->SetPushHandler(&handler);
        auto* next = new CZRCSProcessor(IPPROTO_UDP);
        // The new processor is handed over as a raw pointer and not deleted here; first is not
        // used again after this point.
        ReplaceCSProcessor(next);
        EXPECT_EQ(GetCSProcessor(), next);
        EXPECT_EQ(next->GetPushHandler(), &handler);
    });
}

TEST(ProcessorControl, StartNeedsAServer) {
    testsupport::EnsureCoreThread();
    RunOnCore([&] {
        CZRCSProcessor p(IPPROTO_TCP);
        EXPECT_FALSE(p.Start());
        // A host without a usable port is not enough to start either.
        p.SetServer("127.0.0.1", 0);
        EXPECT_FALSE(p.Start());
        std::string longHost(60, 'h');
        p.SetServer(longHost.c_str(), 8000);
        tag_st_str host;
        uint16_t port = 0;
        p.GetServer(host, port);
        // An overlong host is cut to 49 of its 60 characters and not refused, and the port is
        // still taken.
        EXPECT_EQ(std::string(host.c_str()), std::string(49, 'h'));
        EXPECT_EQ(port, 8000);
    });
}

}  // namespace
