// Voice clips on the core thread: the command-441 codec, the send centre
// with a fake client/server sender (the real codec) and a scripted
// offline-transfer server, and the receive centre with announcements made
// as the server sends them. Only the clip's name leaves the sender; an
// announced name is reduced to a safe name of the Audio folder; every clip
// that is not cancelled ends with one completion (and one send result).
#include "engine/transfer/pushtotalk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "engine/base/md5.h"
#include "tests/engine/transfer/media_testing.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tools/localsvc/wire.h"

namespace {

using mediatest::Bytes;
using mediatest::FakeEnv;
using mediatest::U16;
using mediatest::U8;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::ReadFile;
using transfertest::ScriptedServer;
using namespace localsvc::wire;

constexpr uint64_t kSelf = 60001;
constexpr uint64_t kPeer = 60002;

// Writes a 16-bit length and then the bytes without a terminator, so a string has to stay below
// 65,536 bytes.
void PutStr(Bytes& b, const std::string& s) {
    Put16(b, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

Bytes UploadReply(uint32_t result, uint16_t port, const std::string& fileKey = "FK1") {
    Bytes b;
    Put8(b, 1);
    Put32(b, result);
    PutStr(b, result ? "refused" : "ok");
    if (result) return b;
    Put32(b, 0x7F000001);
    Put16(b, port);
    PutStr(b, fileKey);
    PutStr(b, "ukey-1");
    Put8(b, 0);
    Put32(b, 1000);
    Put32(b, 0);
    PutStr(b, "");
    return b;
}

// The text says "ok" even for a refusal; the result number alone tells the two apart.
Bytes DoneReply(uint32_t result) {
    Bytes b;
    Put8(b, 3);
    Put32(b, result);
    PutStr(b, "ok");
    return b;
}

// Builds the announcement of a clip. The path is passed on just as given, folders included, and
// the digest is the raw 16 bytes rather than hex text.
Bytes Push(const std::string& path, const std::string& md5, uint16_t port, const std::string& key = "FK9") {
    Bytes b;
    Put8(b, 4);
    Put32(b, 0);
    PutStr(b, path);
    PutStr(b, key);
    PutStr(b, md5);
    PutStr(b, "rkey-9");
    Put32(b, 0x7F000001);
    Put16(b, port);
    PutStr(b, "");
    return b;
}

std::string Md5(const std::string& s) { return transfertest::Md5(s); }

// The fields of an encoded request, read back.
struct Request {
    uint8_t sub = 0;
    uint32_t sender = 0, receiver = 0, seq = 0, size = 0;
    std::string sig, md5, name, second;
};
// Reads a request back by its sub-command, field by field in wire order. Failed reads are not
// reported: a body that is too short leaves the remaining fields at zero or empty, and the test's
// comparisons then fail on them. For sub-commands other than 1 and 3 just the sub-command is
// filled in.
Request Read(const Bytes& body) {
    Request q;
    Reader r(body);
    auto str = [&](std::string& out) {
        uint16_t n = 0;
        Bytes b;
        if (r.U16(n) && r.Take(n, b)) out.assign(b.begin(), b.end());
    };
    uint32_t zero = 0;
    r.U8(q.sub);
    if (q.sub == 1) {
        r.U32(q.sender);
        r.U32(q.receiver);
        // These two words are stepped over to reach the sequence number; their values are not
        // checked.
        r.U32(zero);
        r.U32(zero);
        r.U32(q.seq);
        str(q.sig);
        r.U32(q.size);
        str(q.md5);
        str(q.name);
    } else if (q.sub == 3) {
        r.U32(q.receiver);
        str(q.name);
        str(q.second);
    }
    return q;
}

// Collects the uploaded bodies and answers each with the total received so far: after two bodies
// of 1,000 bytes the second answer says "Range: 2000". The string must therefore start empty for
// each upload, and the lock is needed because the server's handler and the test both use it.
std::string BlockAnswers(std::mutex& mu, std::string& uploaded, const std::string& body) {
    std::lock_guard<std::mutex> g(mu);
    uploaded += body;
    return "HTTP/1.1 200 OK\r\nUser-ReturnCode: 0\r\nRange: " + std::to_string(uploaded.size()) + "\r\n\r\n";
}

class TalkTest : public ::testing::Test {
protected:
    TalkTest() : env(kSelf) {}
    void SetUp() override {
        // The core thread has to be up before RunOnCore can create the two centres on it, which is
        // also where they are used and deleted.
        testsupport::EnsureCoreThread();
        env.ticket = "T17-ticket";
        RunOnCore([&] {
            send = new CWeakFinal<CPushToTalkSendCenter>(&env);
            recv = new CWeakFinal<CPushToTalkRecvCenter>(&env);
        });
    }
    void TearDown() override {
        RunOnCore([&] {
            // The centres go first, while the requests and packets they may still point to are
            // alive. Then the fake sender's records are cleared, and the packets are released
            // last.
            delete send;
            delete recv;
            env.sender.Clear();
            for (auto* p : packets) p->UnlockRelease();
        });
    }
    // A message with one clip to the peer.
    ZRMSG::tagMsgPacket* Clip(const std::string& path) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = kSelf;
        p->uReceiverUin = kPeer;
        auto* e = new tag_msg_elem_talk();
        e->strPath = U16(path);
        p->AddElem(e);
        // The reference from CreateInstance is kept until TearDown, so a test may go on using the
        // packet and its element after the clip has failed or been cancelled.
        packets.push_back(p);
        return p;
    }
    // The cast is unchecked: it relies on the clip being the packet's first element, as it is in
    // the packets made here and in the delivered ones.
    tag_msg_elem_talk* Elem(ZRMSG::tagMsgPacket* p) { return static_cast<tag_msg_elem_talk*>(p->arElems.v[0]); }
    // Clips lie in a "rec" folder, so a request that carried more than the bare name would show
    // it.
    std::string File(const std::string& name, const std::string& data) {
        env.dir.Write("rec/" + name, data);
        return env.dir.File("rec/" + name);
    }
    void SendTalk(ZRMSG::tagMsgPacket* p) {
        RunOnCore([&] { EXPECT_TRUE(send->SendTalk(Elem(p), p)); });
    }
    // The index counts the requests since the fake sender was last cleared, in the order they were
    // sent.
    void Reply(size_t i, const Bytes& b) {
        RunOnCore([&] { env.sender.Reply(i, b); });
    }
    // Hands the payload to the sink that the receive centre registered, in place of a message from
    // the server. The message's own reference is dropped right after the call, so by the next line
    // of a test the announcement has been dealt with.
    void Announce(const Bytes& body, uint32_t from = kPeer) {
        RunOnCore([&] {
            auto* m = tag_pt_sysmsg_rs::CreateInstance();
            m->dwFromUin = from;
            m->wMsgType = SYSMSG_PUSHTOTALK;
            m->bufPayload.Assign(body.data(), int(body.size()));
            env.sysmsgSink->OnSysMsg(SYSMSG_PUSHTOTALK, m);
            m->UnlockRelease();
        });
    }
    // Read on the core thread, because the receive centre can still change an element's path when
    // it stores the clip.
    std::string AudioPath(size_t i) {
        std::string path;
        RunOnCore([&] { path = U8(Elem(env.delivered.at(i))->strPath); });
        return path;
    }

    FakeEnv env;
    CPushToTalkSendCenter* send = nullptr;
    CPushToTalkRecvCenter* recv = nullptr;
    std::vector<ZRMSG::tagMsgPacket*> packets;
};

TEST_F(TalkTest, AClipGoesUpThroughEveryStepAndOnlyItsNameLeaves) {
    const std::string data(5000, 'v');
    std::mutex mu;
    std::string uploaded;
    ScriptedServer http([&](const std::string&, const std::string& body, int) { return BlockAnswers(mu, uploaded, body); });
    ZRMSG::tagMsgPacket* p = Clip(File("a.amr", data));
    SendTalk(p);
    // No wait is needed here: with a ticket at hand the upload request is made within SendTalk
    // itself.
    ASSERT_EQ(env.sender.Count(), 1u);
    Request up = Read(env.sender.At(0).body);
    EXPECT_EQ(env.sender.At(0).rq->wCmd, CMD_CS_PUSHTOTALK);
    EXPECT_EQ(up.sub, 1);
    EXPECT_EQ(up.sender, kSelf);
    EXPECT_EQ(up.receiver, kPeer);
    EXPECT_EQ(up.sig, "T17-ticket");
    EXPECT_EQ(up.size, 5000u);
    EXPECT_EQ(up.md5, Md5(data));
    EXPECT_EQ(up.name, "a.amr");
    Reply(0, UploadReply(0, http.port()));
    // The second request comes once the upload over real HTTP is finished, so this one has to be
    // waited for.
    ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == 2; }));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(uploaded, data);
    }
    Request done = Read(env.sender.At(1).body);
    EXPECT_EQ(done.sub, 3);
    EXPECT_EQ(done.receiver, kPeer);
    EXPECT_EQ(done.name, "a.amr");  // never the sender's folders
    // The key from the server's first reply must come back in the closing request.
    EXPECT_EQ(done.second, "FK1");
    Reply(1, DoneReply(0));
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("result 1") == 1; }));
    // Comparing the whole list checks the order too, and that neither the completion nor the
    // result is reported twice.
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"start", "complete 1", "result 1"}));
    RunOnCore([&] {
        // The element has been filled in along the way with the clip's size and the server's file
        // key.
        EXPECT_EQ(Elem(p)->dwValue, 5000u);
        EXPECT_EQ(U8(Elem(p)->strFileKey), "FK1");
        EXPECT_FALSE(send->Running());
    });
}

TEST_F(TalkTest, AClipThatCannotGoFailsOnceWithoutARequest) {
    const std::string big = env.dir.File("rec/big.amr");
    env.dir.Write("rec/big.amr", "");
    // Resizing gives the file its length without 20 MB of data being written.
    std::filesystem::resize_file(big, CPushToTalkSendJob::kMaxClipBytes);
    const std::string justBelow = env.dir.File("rec/below.amr");
    env.dir.Write("rec/below.amr", "");
    // The limit itself is already too large: 20,971,520 bytes are refused and 20,971,519 are
    // accepted.
    std::filesystem::resize_file(justBelow, CPushToTalkSendJob::kMaxClipBytes - 1);
    struct Case {
        const char* name;
        std::string path;
        bool requested;
    };
    const Case cases[] = {
        {"empty", File("empty.amr", ""), false},
        {"20,971,520 bytes", big, false},
        {"missing", env.dir.File("rec/none.amr"), false},
        {"no path", "", false},
        {"one byte less", justBelow, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.notify.events.clear();
        env.sender.Clear();
        SendTalk(Clip(c.path));
        EXPECT_EQ(env.sender.Count(), c.requested ? 1u : 0u);
        // Ends the accepted clip so that the centre is free again. Cancelling reports nothing,
        // which is why this case expects an empty event list.
        if (c.requested) RunOnCore([&] { send->CancelAll(); });
        // Gives anything still posted to the core thread the chance to arrive, so that a late or
        // second report would be seen below.
        LetCorePass();
        if (c.requested)
            EXPECT_TRUE(env.notify.Events().empty());
        else
            EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "result 0"}));
    }
}

TEST_F(TalkTest, ARefusalOrATimeOutFailsTheClipAndTheNextOneStarts) {
    struct Case {
        const char* name;
        int step;  // the request answered badly: 0 upload request, 1 upload done
        bool timeOut;
    };
    const Case cases[] = {
        {"upload refused", 0, false},
        {"upload request timed out", 0, true},
        {"upload done refused", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.notify.events.clear();
        env.sender.Clear();
        std::mutex mu;
        std::string uploaded;
        ScriptedServer http(
            [&](const std::string&, const std::string& body, int) { return BlockAnswers(mu, uploaded, body); });
        ZRMSG::tagMsgPacket* first = Clip(File("one.amr", "1111"));
        ZRMSG::tagMsgPacket* second = Clip(File("two.amr", "2222"));
        SendTalk(first);
        SendTalk(second);
        ASSERT_EQ(env.sender.Count(), 1u);
        // Failing at the last step first takes a good upload reply and a real upload, after which
        // the closing request is the newest one.
        if (c.step == 1) {
            Reply(0, UploadReply(0, http.port()));
            ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == 2; }));
        }
        // The newest request is the one answered badly. At step 0 that is index 0, and the second
        // clip's request makes the count 2; at step 1 it is index 1, and the count becomes 3.
        const size_t bad = env.sender.Count() - 1;
        if (c.timeOut)
            RunOnCore([&] { env.sender.TimeOut(bad); });
        else
            Reply(bad, c.step == 0 ? UploadReply(7, 0) : DoneReply(1));
        // The failure is reported once, then the second clip asks for its slot.
        ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == bad + 2; }));
        EXPECT_EQ(env.notify.Count("complete 0"), 1u);
        EXPECT_EQ(env.notify.Count("result 0"), 1u);
        EXPECT_EQ(Read(env.sender.At(bad + 1).body).name, "two.amr");
        // Drops the second clip, which is still waiting for its reply, so the next case starts
        // with an idle centre.
        RunOnCore([&] { send->CancelAll(); });
    }
}

TEST_F(TalkTest, WithoutATicketOneSignatureRequestAndTheFirstClipFailsAlone) {
    env.ticket.clear();
    SendTalk(Clip(File("a.amr", "aaaa")));
    SendTalk(Clip(File("b.amr", "bbbb")));
    // The first clip waits for the ticket and the second is queued behind it, so two clips cause a
    // single signature request.
    EXPECT_EQ(env.signatureRequests, 1);
    EXPECT_EQ(env.sender.Count(), 0u);
    // The update brings no ticket: the first clip fails, the next asks again.
    RunOnCore([&] { env.AnswerSignature(true); });
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "result 0"}));
    // A successful answer is not enough by itself: the ticket is looked up again, is still empty
    // and fails the first clip. The second then takes its turn and makes a request of its own.
    EXPECT_EQ(env.signatureRequests, 2);
    env.ticket = "T17";
    RunOnCore([&] { env.AnswerSignature(true); });
    ASSERT_EQ(env.sender.Count(), 1u);
    EXPECT_EQ(Read(env.sender.At(0).body).name, "b.amr");
    // The second clip now counts as running and no longer as queued.
    RunOnCore([&] { EXPECT_EQ(send->QueuedCount(), 0u); });
}

TEST_F(TalkTest, ATicketUpdateThatNeverAnswersFailsTheWaitingClipInTime) {
    // The manual clock is in place before the clips are sent, so the wait for the signature is
    // measured on it from the start.
    testsupport::ScopedManualClock clock;
    env.ticket.clear();
    SendTalk(Clip(File("a.amr", "aaaa")));
    SendTalk(Clip(File("b.amr", "bbbb")));
    EXPECT_EQ(env.signatureRequests, 1);
    // One second before the limit nothing may be reported; the next step of 2 s ends one second
    // after it.
    clock->Advance(CPushToTalkSendCenter::kSignatureWaitMs - 1000);
    LetCorePass();
    EXPECT_TRUE(env.notify.Events().empty());
    clock->Advance(2000);
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Events().size() >= 2; }));
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "result 0"}));
    // The next clip asks again (right after the failure, on the core thread); with a ticket now it goes.
    ASSERT_TRUE(WaitUntil([&] { return env.signatureRequests >= 2; }));
    RunOnCore([&] {
        EXPECT_EQ(env.signatureRequests, 2);
        env.ticket = "T17";
        env.AnswerSignature(true);
    });
    ASSERT_EQ(env.sender.Count(), 1u);
    EXPECT_EQ(Read(env.sender.At(0).body).name, "b.amr");
}

TEST_F(TalkTest, ClipsGoOneAfterTheOtherAndACancelledOneIsNeverReported) {
    ZRMSG::tagMsgPacket* a = Clip(File("a.amr", "aaaa"));
    ZRMSG::tagMsgPacket* b = Clip(File("b.amr", "bbbb"));
    ZRMSG::tagMsgPacket* c = Clip(File("c.amr", "cccc"));
    SendTalk(a);
    SendTalk(b);
    SendTalk(c);
    ASSERT_EQ(env.sender.Count(), 1u);
    // The running clip is not counted as queued, so three clips give 2, and cancelling the last
    // one brings it down to 1.
    RunOnCore([&] { EXPECT_EQ(send->QueuedCount(), 2u); });
    // The queued c goes; then the running a, and b starts at once.
    RunOnCore([&] { EXPECT_TRUE(send->CancelSendTalk(Elem(c), c)); });
    RunOnCore([&] { EXPECT_EQ(send->QueuedCount(), 1u); });
    RunOnCore([&] { EXPECT_TRUE(send->CancelSendTalk(Elem(a), a)); });
    // Cancelling the running clip starts the next one within the same call, so its request is
    // there without a wait.
    ASSERT_EQ(env.sender.Count(), 2u);
    Request first = Read(env.sender.At(0).body), next = Read(env.sender.At(1).body);
    EXPECT_EQ(next.name, "b.amr");
    // The cancelled clip keeps the number it used, and the next request takes the one after it.
    EXPECT_EQ(next.seq, first.seq + 1);
    // A late reply for the cancelled clip reaches nothing.
    Reply(0, UploadReply(7, 0));
    LetCorePass();
    EXPECT_TRUE(env.notify.Events().empty());
    // The second clip is still waiting for its own reply. Had the late refusal been matched to it,
    // it would have failed and ended here.
    RunOnCore([&] { EXPECT_TRUE(send->Running()); });
}

TEST_F(TalkTest, AnAnnouncedClipGetsASafeNameInTheAudioFolder) {
    // The receive centre subscribes while it is being constructed, so Announce already has a sink
    // to call.
    ASSERT_EQ(env.sysmsgSub, SYSMSG_PUSHTOTALK);
    env.dir.Write("Audio/taken.amr", "someone else's");
    struct Case {
        std::string announced;
        std::string stored;  // "*" a name made of the key
    };
    // Slashes and backslashes both separate folders, and what follows the last one is the name. A
    // name that is "..", empty or contains a control character is replaced by one that starts with
    // "clip-", and a name already in the folder gets a number before its extension.
    const Case cases[] = {
        {"C:\\rec\\a.amr", "a.amr"},
        {"/home/x/b.amr", "b.amr"},
        {"plain.amr", "plain.amr"},
        {"C:\\rec\\..", "*"},
        {"C:\\rec\\", "*"},
        {std::string("bad\x01name.amr"), "*"},
        {"taken.amr", "taken(1).amr"},
    };
    size_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        // Nothing is fetched in this test, so the port is never used. The key differs from round
        // to round, which ties each delivered element to its announcement.
        Announce(Push(c.announced, Md5("x"), 1, "FK" + std::to_string(i)));
        ASSERT_EQ(env.delivered.size(), i + 1);
        std::string path = AudioPath(i);
        std::string expected = env.dir.path() + "/Audio/" + c.stored;
        if (c.stored == "*")
            EXPECT_EQ(path.rfind(env.dir.path() + "/Audio/clip-", 0), 0u) << path;
        else
            EXPECT_EQ(path, expected);
        RunOnCore([&] {
            ZRMSG::tagMsgPacket* p = env.delivered[i];
            EXPECT_EQ(p->uSenderUin, kPeer);
            EXPECT_EQ(p->uReceiverUin, kSelf);
            EXPECT_EQ(U8(Elem(p)->strFileKey), "FK" + std::to_string(i));
            // The receive key is the 6 bytes of "rkey-9", and the digest is stored as 16 raw
            // bytes.
            EXPECT_EQ(Elem(p)->bufRecvKey.dwLen, 6u);
            EXPECT_EQ(Elem(p)->bufFileMD5.dwLen, 16u);
        });
        ++i;
    }
    EXPECT_EQ(ReadFile(env.dir.File("Audio/taken.amr")), "someone else's");
    EXPECT_EQ(env.notify.Count("came"), i);
    // An announcement that does not decode is dropped.
    Bytes cut = Push("x.amr", Md5("x"), 1);
    // Three bytes less removes the two-byte length of the empty last string and the second byte of
    // the port.
    cut.resize(cut.size() - 3);
    Announce(cut);
    EXPECT_EQ(env.delivered.size(), i);
}

TEST_F(TalkTest, AFetchedClipIsCheckedBeforeItTakesItsName) {
    const std::string data(3000, 'q');
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        env.notify.events.clear();
        ScriptedServer http([&](const std::string&, const std::string&, int) {
            std::string body = data;
            // One flipped bit leaves the length and the headers as they were, so the digest alone
            // can give the damage away.
            if (damaged) body[100] ^= 1;
            return "HTTP/1.1 206 Partial Content\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-" +
                   std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        });
        // Delivered messages pile up over both rounds, so the new one is found by the count taken
        // before its announcement.
        const size_t n = env.delivered.size();
        const std::string name = damaged ? "bad.amr" : "good.amr";
        Announce(Push(name, Md5(data), http.port(), "K-" + name));
        ASSERT_EQ(env.delivered.size(), n + 1);
        RunOnCore([&] {
            ZRMSG::tagMsgPacket* p = env.delivered[n];
            EXPECT_TRUE(recv->RecvTalk(Elem(p), p));
        });
        ASSERT_TRUE(WaitUntil([&] { return env.notify.Count(damaged ? "complete 0" : "complete 1") == 1; }));
        const std::string path = env.dir.File("Audio/" + name);
        EXPECT_EQ(transfertest::Exists(path), !damaged);
        if (!damaged) {
            EXPECT_EQ(ReadFile(path), data);
        }
        EXPECT_FALSE(transfertest::TempBeside(path));
        // Exactly one request in both rounds: a clip with a wrong digest is given up and not
        // fetched again by itself.
        ASSERT_EQ(http.Heads().size(), 1u);
        // The receive key from the announcement has to be part of the request.
        EXPECT_NE(http.Heads()[0].find("rkey="), std::string::npos);
        RunOnCore([&] { EXPECT_FALSE(recv->Running()); });
    }
}

// A file that took the clip's name between the announcement and the fetch
// stays; the clip lands under a free name, and its element says where.
TEST_F(TalkTest, AFileThatTookTheClipsNameMeanwhileStays) {
    const std::string data(4000, 'z');
    ScriptedServer http([&](const std::string&, const std::string&, int) {
        return "HTTP/1.1 206 Partial Content\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-" +
               std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) +
               "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    });
    const size_t n = env.delivered.size();
    Announce(Push("late.amr", Md5(data), http.port(), "K-late"));
    ASSERT_EQ(env.delivered.size(), n + 1);
    const std::string path = env.dir.File("Audio/late.amr");
    // The name was free at the announcement and was given to the element, but no file was created
    // to hold it.
    EXPECT_EQ(AudioPath(n), path);
    // Takes the name before the fetch, so the choice made at the announcement no longer holds and
    // a free name has to be found again when the clip is stored.
    env.dir.Write("Audio/late.amr", "came in between");
    RunOnCore([&] {
        ZRMSG::tagMsgPacket* p = env.delivered[n];
        EXPECT_TRUE(recv->RecvTalk(Elem(p), p));
    });
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("complete 1") == 1; }));
    EXPECT_EQ(ReadFile(path), "came in between");
    // The element must follow the file, or a reader of its path would open the other one.
    EXPECT_EQ(AudioPath(n), env.dir.File("Audio/late(1).amr"));
    EXPECT_EQ(ReadFile(env.dir.File("Audio/late(1).amr")), data);
    EXPECT_FALSE(transfertest::TempBeside(path));
}

TEST(TalkResults, TheReceiversCodesMapAsTheCentreReportsThem) {
    // Each pair is a receiver's code and the result reported for it. Several codes share a result:
    // 5, 6, 9 and 12 all give 10, while 7, 13 and 99 give 15.
    const std::pair<uint32_t, uint32_t> table[] = {{0, 0},  {1, 7},  {2, 8},   {3, 9},   {4, 11},  {5, 10},
                                                   {6, 10}, {9, 10}, {12, 10}, {8, 13},  {10, 14}, {11, 2},
                                                   {7, 15}, {13, 15}, {99, 15}};
    for (auto [code, result] : table) EXPECT_EQ(MapOfflineRecvResult(code), result) << code;
}

TEST(TalkCodec, ARepliesFieldsAreReadInOrderAndAShortOneFails) {
    CPushToTalkCodec codec;
    Bytes full = UploadReply(0, 4321, "KEY");
    tag_pt_obj* out = nullptr;
    ASSERT_TRUE(codec.Decode(full.data(), uint32_t(full.size()), &out, nullptr));
    auto* rs = static_cast<tag_pt_talk_rs*>(out);
    EXPECT_EQ(rs->cSubCmd, 1);
    EXPECT_EQ(rs->dwServerIP, 0x7F000001u);
    EXPECT_EQ(rs->wServerPort, 4321);
    EXPECT_EQ(U8(rs->strFileKey), "KEY");
    EXPECT_EQ(rs->bufUKey.dwLen, 6u);
    EXPECT_EQ(rs->dwBlockSize, 1000u);
    // Released before the loop reuses the pointer for its own objects.
    out->UnlockRelease();
    // The full reply has 39 bytes, so the cuts run 1, 4, 7 and so on up to 37, leaving from 38
    // down to 2 bytes. Even the smallest cut must fail, as it splits the length of the empty last
    // string.
    for (size_t cut = 1; cut < full.size(); cut += 3) {
        SCOPED_TRACE(cut);
        Bytes part(full.begin(), full.end() - long(cut));
        ASSERT_FALSE(codec.Decode(part.data(), uint32_t(part.size()), &out, nullptr));
        // A failed decode still hands out an object, and the caller has to release it just as
        // after a success.
        out->UnlockRelease();
    }
}

}  // namespace
