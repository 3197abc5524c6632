// Group pictures: the frame codec's checks, the sender and the receiver
// against the loopback service's group-file server (run in this process),
// and the centres: two transfers at a time, the ticket fetched once, one
// message per message, a cancelled picture reported once.
#include "engine/transfer/grouppic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "engine/base/tea.h"
#include "tests/engine/transfer/pic_testing.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"
#include "tools/localsvc/groupfile_server.h"
#include "tools/localsvc/svcloop.h"

namespace {

using pictest::Buf;
using pictest::FakeEnv;
using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::Exists;
using transfertest::Md5Hex;
using transfertest::ReadFile;

// Account the server issues its signature for and the sender that Message puts on every packet;
// Received overwrites the sender with another account.
constexpr uint32_t kSelf = 40001;

// Bytes are reproducible from n and seed, and the shift by 3 means neighbouring seeds differ only
// where the sum crosses a multiple of 8. Byte 2 is 263 >> 3 = 32 for seed 1 and 264 >> 3 = 33 for
// seed 2, while bytes 0 and 1 are equal for both.
std::string Data(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed) >> 3);
    return s;
}

TEST(GroupFileCodec, FramesAreCheckedAsReceived) {
    CGroupFileCodec codec;
    ASSERT_TRUE(codec.Init(kSelf, 99, 0, Buf("0123456789abcdef"), tag_st_buf(), Buf("ticket")));
    std::string good;
    ASSERT_TRUE(codec.EncodeFrame(GROUPFILE_CMD_DATA, "body", 4, good));
    // For a 4-byte body the frame is 26 bytes: 21 ahead of the body, the body as given, and one
    // closing byte.
    EXPECT_EQ(good.size(), 21u + 4 + 1);
    // Differs from the first codec in the account alone, so the refusal of its frame can only come
    // from the account.
    CGroupFileCodec other;
    ASSERT_TRUE(other.Init(kSelf + 1, 99, 0, Buf("0123456789abcdef"), tag_st_buf(), Buf("ticket")));
    std::string foreign;
    ASSERT_TRUE(other.EncodeFrame(GROUPFILE_CMD_DATA, "body", 4, foreign));
    struct Case {
        const char* name;
        std::string frame;
        bool ok;
    };
    // Each damaged copy departs from the good frame in one respect, so a wrongly accepted one
    // names the check that let it through.
    std::string badStart = good, badEnd = good, longer = good + "x", lenField = good;
    badStart[0] = 0x06;
    badEnd.back() = 0x04;
    lenField[4] = char(lenField[4] + 1);
    // The last case keeps 22 of the 26 bytes, which is everything ahead of the body plus one body
    // byte.
    const Case cases[] = {
        {"whole", good, true},
        {"another account's", foreign, false},
        {"wrong first byte", badStart, false},
        {"wrong last byte", badEnd, false},
        {"longer than its length field", longer, false},
        {"length field off by one", lenField, false},
        {"head only", good.substr(0, 22), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupFileFrame f;
        EXPECT_EQ(codec.DecodeFrame(reinterpret_cast<const uint8_t*>(c.frame.data()), uint32_t(c.frame.size()), f),
                  c.ok);
        // The decoded fields are read only for the accepted frame; what a refused frame leaves in
        // f is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(f.wCmd, GROUPFILE_CMD_DATA);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.pBody), f.dwBodyLen), "body");
        }
    }
    std::string big;
    // One byte over the limit is the smallest body that must be refused. The temporary string
    // lives until the end of the full expression, so its pointer holds during the call.
    EXPECT_FALSE(codec.EncodeFrame(GROUPFILE_CMD_DATA, std::string(kGroupFileMaxBody + 1, 'x').data(),
                                   kGroupFileMaxBody + 1, big));
    // CRC-32/BZIP2 check value.
    EXPECT_EQ(GroupFileCrc("123456789", 9), 0xFC891918u);
    // Init wants key 1 and the signature.
    EXPECT_FALSE(codec.Init(kSelf, 99, 0, tag_st_buf(), tag_st_buf(), Buf("ticket")));
    EXPECT_FALSE(codec.Init(kSelf, 99, 0, Buf("0123456789abcdef"), tag_st_buf(), tag_st_buf()));
    // The same codec is initialised again after two refused calls, so a failed Init must not keep
    // a later one from succeeding.
    ASSERT_TRUE(codec.Init(kSelf, 'A', 0, Buf("0123456789abcdef"), tag_st_buf(), Buf("ticket")));
    EXPECT_EQ(codec.AppType(), 1100);
}

// The group-file server of the loopback service on a thread of its own.
class ServerThread {
public:
    // The server is started before the loop gets its thread, so nothing else touches it during
    // Start, and Port() has its value once the constructor returns.
    ServerThread() : m_server(m_loop) {
        EXPECT_TRUE(m_server.Start(0));
        m_thread = std::thread([this] { m_loop.Run(); });
    }
    // The loop must have stopped and the thread be joined before the members go: the thread runs
    // m_loop, and destroying a joinable std::thread ends the process.
    ~ServerThread() {
        m_loop.Quit();
        m_thread.join();
    }
    uint16_t Port() const { return m_server.Port(); }
    // Splits the line at white space and hands the words to the server on its own thread, so
    // "refuse post on" arrives as three words. The server's answer, such as "ok", comes back to
    // the caller.
    std::string Control(const std::string& line) {
        std::vector<std::string> w;
        std::istringstream ss(line);
        for (std::string s; ss >> s;) w.push_back(s);
        return Run([&] { return m_server.Control(w); });
    }
    // Makes the server accept this key and ticket for kSelf. Both are copied into byte vectors
    // first; the empty string is returned only because Run expects a result.
    void Issue(const tag_st_buf& key, const tag_st_buf& ticket) {
        localsvc::Bytes k(key.pData, key.pData + key.dwLen), t(ticket.pData, ticket.pData + ticket.dwLen);
        Run([&] {
            m_server.IssueSignature(kSelf, k, t);
            return std::string();
        });
    }

private:
    // Carries fn over to the loop's thread and waits for it, which keeps server state on one
    // thread. The posted job refers to this frame's locals, so they have to outlive it, and the
    // mutex makes out and done visible across the threads. Never call it from the loop's own
    // thread: the job could not start while the caller waits for it.
    std::string Run(const std::function<std::string()>& fn) {
        std::mutex mu;
        std::string out;
        bool done = false;
        m_loop.Post([&] {
            std::lock_guard<std::mutex> g(mu);
            out = fn();
            done = true;
        });
        WaitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            return done;
        });
        std::lock_guard<std::mutex> g(mu);
        return out;
    }
    // Declared ahead of the server, which is constructed with a reference to it and is therefore
    // also destroyed first.
    localsvc::SvcLoop m_loop;
    localsvc::GroupFileServer m_server;
    std::thread m_thread;
};

// Runs both centres against a server of its own for each test. The test thread builds messages and
// waits for events in env.notify, while calls into the centres go through RunOnCore.
class GroupPictures : public ::testing::Test {
protected:
    // The server has to know the ticket, and the transfer code has to know the server's port,
    // before a test sends anything. The port belongs to this test's server, so the list is set
    // anew each time.
    void SetUp() override {
        testsupport::EnsureCoreThread();
        server.Issue(env.key4, env.ticket4);
        SetGroupFileServers({{"127.0.0.1", server.Port()}});
    }
    // The centres end on the core thread, and before the packets are released, because they were
    // handed pointers to those packets and their elements.
    void TearDown() override {
        RunOnCore([&] {
            send.reset();
            recv.reset();
            for (auto* p : packets) p->UnlockRelease();
        });
    }
    // The stream is a temporary, closed at the end of its statement, so the file is complete on
    // disk when the path is returned.
    std::string Pic(const std::string& name, const std::string& data) {
        const std::string path = dir.File(name);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // The packet stays in the fixture's list and is released once, in TearDown; callers must not
    // release it. An empty path list gives a message without elements, which Received starts from.
    ZRMSG::tagMsgPacket* Message(const std::vector<std::string>& paths) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = kSelf;
        p->uReceiverUin = 7770001;
        p->dwKind = 1;
        for (const std::string& path : paths) {
            auto* e = new tag_msg_elem_grouppic();
            e->strPath = tag_st_stru16(path.c_str(), -1);
            p->AddElem(e);
        }
        packets.push_back(p);
        return p;
    }
    // The cast is unchecked and holds because Message and Received add only group-picture
    // elements. An index past the end throws from at().
    tag_msg_elem_grouppic* Elem(ZRMSG::tagMsgPacket* p, size_t i) {
        return static_cast<tag_msg_elem_grouppic*>(p->arElems.v.at(i));
    }
    void Send(ZRMSG::tagMsgPacket* p) {
        RunOnCore([&] {
            for (tag_msg_elem* e : p->arElems) EXPECT_TRUE(send->SendPic(e, p));
        });
    }
    // A received copy of the sent message's elements, to be stored at the given paths.
    ZRMSG::tagMsgPacket* Received(ZRMSG::tagMsgPacket* sent, const std::vector<std::string>& paths) {
        // The upload must have completed first: the clones take the key and the server's values
        // from the sent elements, and only the path is replaced. There may be no more paths than
        // sent elements.
        auto* p = Message({});
        p->uSenderUin = 40009;
        for (size_t i = 0; i < paths.size(); ++i) {
            auto* e = static_cast<tag_msg_elem_grouppic*>(Elem(sent, i)->Clone());
            e->strPath = tag_st_stru16(paths[i].c_str(), -1);
            p->AddElem(e);
        }
        return p;
    }
    void Recv(ZRMSG::tagMsgPacket* p) {
        RunOnCore([&] {
            for (tag_msg_elem* e : p->arElems) EXPECT_TRUE(recv->RecvPic(e, p));
        });
    }
    // Waits for at least n events since the last Clear, not for exactly n. Tests that must rule
    // out an extra event compare the count separately.
    bool Count(const std::string& ev, size_t n) {
        return WaitUntil([&] { return env.notify.Count(ev) >= n; });
    }

    testsupport::TempDir dir;
    ServerThread server;
    FakeEnv env;
    // The centres are given the address of env, so they are declared after it.
    std::unique_ptr<CGroupPicSendCenter> send = std::make_unique<CGroupPicSendCenter>(&env);
    std::unique_ptr<CGroupPicRecvCenter> recv = std::make_unique<CGroupPicRecvCenter>(&env);
    std::vector<ZRMSG::tagMsgPacket*> packets;
};

TEST_F(GroupPictures, PicturesGoUpOnceAndComeDownWithTheirDigests) {
    const std::string a = Data(25000, 1), b = Data(20480, 2), c = Data(700, 3);
    auto* sent = Message({Pic("a.jpg", a), Pic("b.jpg", b), Pic("c.jpg", c)});
    // The counts are read in the same core call as the sends, so no other work on the core thread
    // can finish a picture and start the third in between.
    RunOnCore([&] {
        for (tag_msg_elem* e : sent->arElems) EXPECT_TRUE(send->SendPic(e, sent));
        // Two run at once, the third waits.
        EXPECT_EQ(send->RunningCount(), 2u);
        EXPECT_EQ(send->QueuedCount(), 1u);
    });
    ASSERT_TRUE(Count("complete 1", 3));
    // One message for its three pictures, after the last.
    EXPECT_TRUE(WaitUntil([&] { return env.sentMessages.load() >= 1; }));
    // An empty call waits behind work already queued on the core thread, so a second message sent
    // by mistake would be counted before the exact check.
    RunOnCore([] {});
    EXPECT_EQ(env.sentMessages.load(), 1);
    EXPECT_EQ(env.notify.Count("start"), 3u);
    // The server numbers the uploads as their posts arrive: the two first run
    // side by side, and the third, started when either ended, may post before
    // the other of them does.
    const std::string files = server.Control("files");
    // rfind with position 0 is a prefix test. The three sizes are then looked for separately,
    // since their order in the answer can vary.
    EXPECT_EQ(files.rfind("ok 3 ", 0), 0u) << files;
    for (const char* held : {":25000/25000", ":20480/20480", ":700/700"})
        EXPECT_NE(files.find(held), std::string::npos) << files;
    RunOnCore([&] {
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Elem(sent, i)->dwUploaded, 1u);
            EXPECT_EQ(Elem(sent, i)->dwValue2, 0x7F000001u);
            EXPECT_EQ(Elem(sent, i)->bufKey.dwLen, 16u);
        }
    });
    // Without this the wait for three downloads would be met at once by the three upload events.
    env.notify.Clear();
    const std::vector<std::string> to = {dir.File("in/a.jpg"), dir.File("in/b.jpg"), dir.File("in/c.jpg")};
    auto* got = Received(sent, to);
    Recv(got);
    ASSERT_TRUE(Count("complete 1", 3));
    EXPECT_EQ(Md5Hex(ReadFile(to[0])), Md5Hex(a));
    EXPECT_EQ(Md5Hex(ReadFile(to[1])), Md5Hex(b));
    EXPECT_EQ(Md5Hex(ReadFile(to[2])), Md5Hex(c));
    EXPECT_FALSE(transfertest::TempBeside(to[0]));
    // The third download reused a connection of the first two.
    EXPECT_EQ(server.Control("conns"), "ok 5");
    // The five connections are three for uploads and two for downloads; one of the latter stays
    // with the receive centre after the last picture.
    RunOnCore([&] { EXPECT_TRUE(recv->HoldsConnection()); });
}

// Two pictures whose received copies share a name that a file already has,
// downloaded side by side: the earlier file stays, each picture takes a free
// name of its own and its element names it.
TEST_F(GroupPictures, ReceivedPicturesNeverReplaceAFileOfTheirName) {
    const std::string a = Data(25000, 21), b = Data(18000, 22);
    auto* sent = Message({Pic("a.jpg", a), Pic("b.jpg", b)});
    Send(sent);
    ASSERT_TRUE(Count("complete 1", 2));
    env.notify.Clear();
    dir.Write("in/same.jpg", "earlier");
    const std::string to = dir.File("in/same.jpg");
    auto* got = Received(sent, {to, to});
    Recv(got);
    ASSERT_TRUE(Count("complete 1", 2));
    EXPECT_EQ(ReadFile(to), "earlier");
    // Either download may finish first and take the name with (1), so paths and digests are
    // compared as sets and not pairwise.
    std::set<std::string> digests;
    RunOnCore([&] {
        std::set<std::string> paths;
        for (size_t i = 0; i < 2; ++i) {
            const std::string path = tag_st_str(Elem(got, i)->strPath).c_str();
            paths.insert(path);
            digests.insert(Md5Hex(ReadFile(path)));
        }
        EXPECT_EQ(paths, (std::set<std::string>{dir.File("in/same(1).jpg"), dir.File("in/same(2).jpg")}));
    });
    EXPECT_EQ(digests, (std::set<std::string>{Md5Hex(a), Md5Hex(b)}));
    // The whole directory is compared, so a leftover temporary file would fail here too. "(" sorts
    // before ".", which puts same.jpg last.
    EXPECT_EQ(transfertest::FilesIn(dir.File("in")),
              (std::vector<std::string>{"same(1).jpg", "same(2).jpg", "same.jpg"}));
}

TEST_F(GroupPictures, APictureTheServerHoldsIsDoneAtItsHashEcho) {
    const std::string a = Data(5000, 4);
    auto* first = Message({Pic("h.jpg", a)});
    Send(first);
    ASSERT_TRUE(Count("complete 1", 1));
    // Another file name with the same bytes: the server must recognise the content, not the name.
    auto* again = Message({Pic("h2.jpg", a)});
    Send(again);
    ASSERT_TRUE(Count("complete 1", 2));
    // Still a single file after two completed sends, and the second element below gets that file's
    // number, 1001.
    EXPECT_EQ(server.Control("files"), "ok 1 1001:5000/5000");
    RunOnCore([&] { EXPECT_EQ(Elem(again, 0)->dwValue, 1001u); });
}

TEST_F(GroupPictures, FailuresAreReportedOnceAndLeaveNoFile) {
    // Refused upload: 100, the element keeps no key, the message fails.
    ASSERT_EQ(server.Control("refuse post on"), "ok");
    auto* refused = Message({Pic("r.jpg", Data(900, 5))});
    Send(refused);
    ASSERT_TRUE(Count("result 0", 1));
    EXPECT_EQ(env.notify.Count("complete 0"), 1u);
    RunOnCore([&] {
        EXPECT_TRUE(Elem(refused, 0)->bufKey.IsEmpty());
        EXPECT_EQ(Elem(refused, 0)->dwUploaded, 0u);
    });
    ASSERT_EQ(server.Control("refuse post off"), "ok");
    // A damaged download fails its MD5 check: 500 and nothing left.
    auto* sent = Message({Pic("d.jpg", Data(12000, 6))});
    Send(sent);
    ASSERT_TRUE(Count("complete 1", 1));
    ASSERT_EQ(server.Control("corrupt download"), "ok");
    const std::string to = dir.File("in/d.jpg");
    Recv(Received(sent, {to}));
    // The count runs through the whole test: the refused upload was the first failure, this
    // download is the second and the keyless one below the third.
    ASSERT_TRUE(Count("complete 0", 2));
    EXPECT_FALSE(Exists(to));
    EXPECT_FALSE(transfertest::TempBeside(to));
    // Without the uploader's key nothing is asked for.
    auto* keyless = Received(sent, {dir.File("in/k.jpg")});
    // Only the clone loses its key; the sent element keeps its own.
    Elem(keyless, 0)->bufKey.Clear();
    Recv(keyless);
    ASSERT_TRUE(Count("complete 0", 3));
    // The single request is the damaged download's, so the keyless picture failed before anything
    // reached the server.
    EXPECT_EQ(server.Control("requests get"), "ok 1");
}

TEST_F(GroupPictures, WithoutTicketsOneUpdateIsAskedAndItsFailureFailsTheWaitingPictures) {
    env.tickets = false;
    auto* p = Message({Pic("t1.jpg", "one"), Pic("t2.jpg", "two")});
    Send(p);
    // Two pictures were accepted but share one signature update, and none runs until it is
    // answered. The ASSERT leaves only the lambda, which is enough to guard the pointer used after
    // it.
    RunOnCore([&] {
        EXPECT_EQ(env.updates, 1);
        EXPECT_EQ(send->RunningCount(), 0u);
        ASSERT_NE(env.waiting, nullptr);
        env.waiting->OnUpdateSignature(false);
        EXPECT_EQ(send->QueuedCount(), 0u);
    });
    // The events are read without a wait because the failing answer has been handled inside the
    // core call above. Each picture is reported first, then the message once.
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "complete 0", "result 0"}));
}

TEST_F(GroupPictures, CancellingAWaitingPictureRemovesExactlyThatOne) {
    env.tickets = false;  // nothing starts
    auto* p = Message({Pic("q1.jpg", "1"), Pic("q2.jpg", "2"), Pic("q3.jpg", "3")});
    Send(p);
    RunOnCore([&] {
        // Elem(p, 1) is q2, so q1 and q3 stay queued. A second cancel finds nothing, and a null
        // packet matches nothing although q1 is still waiting.
        EXPECT_TRUE(send->CancelSendPic(Elem(p, 1), p));
        EXPECT_EQ(send->QueuedCount(), 2u);
        EXPECT_FALSE(send->CancelSendPic(Elem(p, 1), p));
        EXPECT_FALSE(send->CancelSendPic(Elem(p, 0), nullptr));
    });
    // No "result" event yet: the message is settled only when its other two pictures have ended.
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0"}));
    // Tickets have to be available before the update is answered, since that answer is what starts
    // the two remaining pictures.
    env.tickets = true;
    RunOnCore([&] { env.waiting->OnUpdateSignature(true); });
    ASSERT_TRUE(Count("complete 1", 2));
    RunOnCore([] {});
    // The cancelled picture fails the message: not sent, reported once.
    EXPECT_EQ(env.sentMessages.load(), 0);
    EXPECT_EQ(env.notify.Count("result 0"), 1u);
    EXPECT_EQ(env.notify.Count("complete 0"), 1u);
}

}  // namespace
