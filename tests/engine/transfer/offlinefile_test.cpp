// The offline-file manager and its jobs on the core thread, with a fake
// client/server sender whose requests are encoded and whose replies are
// decoded by the real codecs, and a scripted HTTP server for the transfers:
// paged and bounded listings, repeats, the server's and the contacts'
// CC 169 notices (acted on only from the file's contact), the send job's
// steps and failures, accepting into the receive folder only, refusing,
// and the time-out that ends a job nobody answers.
#include "engine/transfer/offlinefile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/textconv.h"
#include "engine/contacts/msgcodec.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"
#include "tools/localsvc/wire.h"

namespace {

using transfertest::Md5;
using transfertest::ReadFile;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::ScriptedServer;
using localsvc::Bytes;
using localsvc::wire::Put16;
using localsvc::wire::Put32;
using localsvc::wire::Put8;

// The peer's uin 30001 is 0x7531, which is why the expected request bytes below contain 0x75,
// 0x31.
constexpr uint32_t kSelf = 30002;
constexpr uint32_t kPeer = 30001;

// Writes the length in width bytes and then the text, without a terminator. The length is cut to
// that width, so a one-byte prefix holds at most 255; a width other than 1, 2 or 4 writes no
// prefix.
void PutBytes(Bytes& b, const std::string& s, int width) {
    if (width == 1) Put8(b, uint8_t(s.size()));
    if (width == 2) Put16(b, uint16_t(s.size()));
    if (width == 4) Put32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// Takes the length from the buffer and not from a terminator, so zero bytes inside it are kept.
std::string Str(const tag_st_buf& b) { return b.pData ? std::string(reinterpret_cast<char*>(b.pData), b.dwLen) : ""; }
std::string U8(const tag_st_stru16& s) { return tag_st_str(s).c_str(); }
using transfertest::FakeSender;

class Recorder : public transfertest::Recorder {
public:
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        // The first element is taken to be a file without looking at its kind, so packets
        // delivered here must begin with a file element.
        auto* f = static_cast<tag_msg_elem_file*>(p->arElems.v.at(0));
        return Add("came " + std::to_string(p->uSenderUin) + " " + U8(f->strFileName) + " " +
                   std::to_string(f->dwFileSize) + " state " + std::to_string(f->dwState));
    }
    bool OnTransferProgress(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint32_t total, uint32_t done, uint32_t,
                            uint32_t) override {
        std::lock_guard<std::mutex> g(mu);
        // Only the latest pair is kept, so a test can check where a transfer ended without
        // depending on how many progress calls it took.
        lastProgress = {total, done};
        return true;
    }
    std::pair<uint32_t, uint32_t> lastProgress;
};

class FakeEnv : public IOfflineFileEnv {
public:
    IZRCSSender* Sender() override { return &sender; }
    bool SendCCMsg(tag_pt_cc_rq* pRq) override {
        // The body is read back with the real codec, so the recorded line shows what the other
        // client would read from it, not what the manager meant to send.
        COfflineFileCcMsgCodec codec;
        tag_pt_obj* out = nullptr;
        codec.Decode(pRq->bufBody.pData, pRq->bufBody.dwLen, &out, nullptr);
        auto* n = static_cast<tag_pt_offline_upload_ccmsg_rq*>(out);
        std::lock_guard<std::mutex> g(mu);
        cc.push_back("to " + std::to_string(pRq->uPeerUin) + " cmd " + std::to_string(pRq->wCCCmd) + " sub " +
                     std::to_string(n->cSubCmd) + " status " + std::to_string(n->cStatus) +
                     (n->cSubCmd == 2 ? " " + U8(n->strFileName) + " " + std::to_string(n->dwFileSize)
                                      : " uuid " + Str(n->bufUUID)));
        // The decoded object belongs to this function and can go once its fields are in the line.
        out->UnlockRelease();
        return true;
    }
    void Deliver(ZRMSG::tagMsgPacket* p) override {
        // The extra reference keeps the packet alive for the tests, which use it long after the
        // manager's call. The notification below runs with mu held, so it must not call CC() or
        // Delivered(), which take the same non-recursive mutex.
        p->AddRefRdLock();
        std::lock_guard<std::mutex> g(mu);
        delivered.push_back(p);
        notify.OnMsgCome(p);
    }
    uint64_t SelfUin() override { return kSelf; }
    IIMNotify* Notify() override { return &notify; }
    ~FakeEnv() override {
        // The fixture's TearDown has deleted the manager by now, so these are released after its
        // jobs are gone.
        for (auto* p : delivered) p->UnlockRelease();
    }
    std::vector<std::string> CC() {
        std::lock_guard<std::mutex> g(mu);
        return cc;
    }
    size_t Delivered() {
        std::lock_guard<std::mutex> g(mu);
        return delivered.size();
    }
    FakeSender sender;
    Recorder notify;
    std::mutex mu;
    std::vector<std::string> cc;
    std::vector<ZRMSG::tagMsgPacket*> delivered;  // core thread
};

struct FileRec {
    uint32_t sender = kPeer;
    std::string uuid, rkey, md5, key2, name;
    uint32_t size = 0;
    uint16_t port = 0;
};

// Each number gives a file of its own: 7 gives "file7.txt" with 107 bytes. When data is passed,
// size and MD5 are taken from it, so a download of that data passes its check. The default port
// suits records that are listed but not downloaded.
FileRec Rec(int i, uint16_t port = 1, const std::string& data = "") {
    FileRec r;
    r.uuid = "uuid-" + std::to_string(i) + "-0123456";
    r.rkey = "rkey" + std::to_string(i);
    r.md5 = data.empty() ? Md5("file" + std::to_string(i)) : Md5(data);
    r.key2 = "k2-" + std::to_string(i);
    r.name = "file" + std::to_string(i) + ".txt";
    r.size = data.empty() ? uint32_t(100 + i) : uint32_t(data.size());
    r.port = port;
    return r;
}

// Builds a listing reply field by field in the order the codec reads it; a field added or moved
// here shifts all that follow it.
Bytes QueryReply(const std::vector<FileRec>& files, bool end, uint8_t kind = 5, uint32_t result = 0) {
    Bytes b;
    Put8(b, 3);
    Put32(b, result);
    PutBytes(b, "ok", 2);
    Put8(b, kind);
    for (int i = 0; i < 4; ++i) Put16(b, 0);
    // Without the end mark the manager asks for another page, as long as the reply held something
    // new.
    Put8(b, end ? 1 : 0);
    for (const FileRec& f : files) {
        Put32(b, f.sender);
        PutBytes(b, f.uuid, 2);
        PutBytes(b, f.rkey, 2);
        PutBytes(b, f.md5, 1);
        PutBytes(b, f.key2, 1);
        PutBytes(b, f.name, 2);
        Put8(b, 0);
        Put32(b, f.size);
        Put32(b, 0x7F000001);
        Put16(b, f.port);
        Put32(b, 0);
        Put32(b, 0);
    }
    return b;
}

// A server notice (CC 169) of the given sub-command as the message centre hands it over.
tag_pt_sysmsg_ccmsg_rs* Notice(uint32_t from, uint8_t sub, const std::string& uuidOrName, uint8_t status = 0,
                               uint32_t size = 0, uint32_t time = 0) {
    Bytes body;
    Put8(body, sub);
    Put8(body, status);
    // The two layouts differ after the status: sub-command 2 is a contact's answer and carries
    // name and size, the other is the notice of a waiting file and carries its UUID.
    if (sub == 2) {
        PutBytes(body, uuidOrName, 2);
        Put32(body, size);
        Put32(body, 0);
        Put16(body, 0);
    } else {
        Put16(body, 0);
        PutBytes(body, uuidOrName, 1);
        Put16(body, 0);
        Put32(body, 0);
    }
    auto* m = tag_pt_sysmsg_ccmsg_rs::CreateInstance();
    m->dwFromUin = from;
    m->dwToUin = kSelf;
    m->wCCCmd = CMD_CC_NOTEOFFLINEFILEQUERY;
    // A time of 0 means now. Passing an earlier time makes a notice that predates the manager's
    // first query. The caller owns the returned object, and Push releases it.
    m->dwTime = time ? time : uint32_t(os::GetTime());
    m->bufCCBody.Assign(body.data(), int(body.size()));
    return m;
}

// The manager lives on the core thread, so tests reach it through RunOnCore, which returns only
// when the call is done; that is why the lambdas can capture locals by reference.
class OfflineFiles : public ::testing::Test {
public:
    void SetUp() override {
        testsupport::EnsureCoreThread();
        RunOnCore([&] {
            mgr = new CWeakFinal<CZROfflineFileMgr>(&env);
            mgr->SetReceiveFolder(tag_st_str(dir.File("inbox").c_str()));
        });
    }
    void TearDown() override {
        // The manager holds a pointer to env, so it is deleted first, on its own thread. The
        // sender is cleared after that, when no job can add a request any more.
        RunOnCore([&] {
            delete mgr;
            env.sender.Clear();
        });
    }
    // The decoded query request i: kind, start, count.
    std::vector<int> Query(size_t i) {
        // Start and count are two bytes each, high byte first: bytes 0 and 8 read as 8.
        Bytes b = env.sender.At(i).body;
        return {b[1], b[4] << 8 | b[5], b[6] << 8 | b[7]};
    }
    void Push(tag_pt_sysmsg_ccmsg_rs* m) {
        // The notice is released only after the manager's handler has returned.
        RunOnCore([&] { mgr->OnServerCCPushMsg(CMD_CC_NOTEOFFLINEFILEQUERY, nullptr, m); });
        m->UnlockRelease();
    }
    // Lists one file and returns its packet and element (core thread values).
    std::pair<ZRMSG::tagMsgPacket*, tag_msg_elem*> ListOne(const FileRec& f) {
        // The index of the coming request is taken before the query, so the reply goes to the
        // right one even after earlier traffic. The record must be new to the manager; otherwise
        // nothing is delivered and the last packet would be an older one. The packet stays owned
        // by env, so callers do not release it.
        size_t at = env.sender.Count();
        RunOnCore([&] { mgr->QueryOfflineFile(nullptr, 0, 0); });
        RunOnCore([&] { env.sender.Reply(at, QueryReply({f}, true)); });
        ZRMSG::tagMsgPacket* p = nullptr;
        RunOnCore([&] { p = env.delivered.back(); });
        return {p, p->arElems.v[0]};
    }

    testsupport::TempDir dir;
    FakeEnv env;
    CZROfflineFileMgr* mgr = nullptr;
};

TEST_F(OfflineFiles, TwelveWaitingFilesAreListedFourAtATimeThenDelivered) {
    std::vector<FileRec> all;
    for (int i = 0; i < 12; ++i) all.push_back(Rec(i));
    RunOnCore([&] { EXPECT_TRUE(mgr->QueryOfflineFile(nullptr, 0, 0)); });
    for (size_t page = 0; page < 4; ++page) {
        ASSERT_EQ(env.sender.Count(), page + 1);
        // Kind 5 with starts 0, 4, 8 and 12, each asking for 4. Three full pages do not end the
        // list, since only the server's end mark does, so a fourth request follows.
        EXPECT_EQ(Query(page), (std::vector<int>{5, int(page * 4), 4}));
        // The bounds are held to 12, so the fourth page is the empty range from 12 to 12.
        std::vector<FileRec> files(all.begin() + ptrdiff_t(std::min<size_t>(page * 4, 12)),
                                   all.begin() + ptrdiff_t(std::min<size_t>(page * 4 + 4, 12)));
        // Files are gathered while paging and delivered together after the last page.
        EXPECT_EQ(env.Delivered(), 0u);
        RunOnCore([&] { env.sender.Reply(page, QueryReply(files, page == 3)); });
    }
    EXPECT_EQ(env.sender.Count(), 4u);
    ASSERT_EQ(env.Delivered(), 12u);
    EXPECT_TRUE(env.notify.Has("came 30001 file0.txt 100 state 0"));
    EXPECT_TRUE(env.notify.Has("came 30001 file11.txt 111 state 0"));
    // A file that was offered but neither accepted nor refused stays with the manager; this is
    // what the next listing is compared with.
    RunOnCore([&] { EXPECT_EQ(mgr->RecvCount(), 12u); });
    // Listed again: nothing new, nothing delivered twice.
    RunOnCore([&] { mgr->QueryOfflineFile(nullptr, 0, 0); });
    RunOnCore([&] { env.sender.Reply(4, QueryReply({all[0], all[1]}, true)); });
    EXPECT_EQ(env.Delivered(), 12u);
}

// The listing of a sign-in offers again what the server still lists: a file
// never accepted and one whose download failed (the disk full, the server
// gone) in the session before; a download under way goes on and its file is
// not offered twice.
TEST_F(OfflineFiles, ASignInOffersAgainWhatTheServerStillLists) {
    // The first server makes its download fail, the second leaves its download hanging, which
    // gives one finished and one unfinished transfer to list again.
    ScriptedServer closing([](const std::string&, const std::string&, int) { return std::string("CLOSE"); });
    ScriptedServer stalled([](const std::string&, const std::string&, int) { return std::string(); });
    const FileRec f1 = Rec(1), f2 = Rec(2, closing.port()), f3 = Rec(3, stalled.port());
    // Both ways of listing get the same reply, so a difference in what is delivered comes from the
    // entry point alone.
    auto list = [&](bool signIn) {
        const size_t at = env.sender.Count();
        RunOnCore([&] { EXPECT_TRUE(signIn ? mgr->ListAtSignIn() : mgr->QueryOfflineFile(nullptr, 0, 0)); });
        RunOnCore([&] { env.sender.Reply(at, QueryReply({f1, f2, f3}, true)); });
    };
    list(true);
    ASSERT_EQ(env.Delivered(), 3u);
    ZRMSG::tagMsgPacket *p2 = nullptr, *p3 = nullptr;
    RunOnCore([&] {
        p2 = env.delivered[1];
        p3 = env.delivered[2];
        EXPECT_TRUE(mgr->RecvFile(p2->arElems.v[0], p2));
        EXPECT_TRUE(mgr->RecvFile(p3->arElems.v[0], p3));
    });
    // Both conditions are needed before listing again: file2 must have failed, and file3's request
    // must have reached its server so that it counts as under way.
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Has("complete 0") && stalled.Heads().size() == 1; }));
    // Within the session nothing is offered twice.
    list(false);
    EXPECT_EQ(env.Delivered(), 3u);
    list(true);
    // Three offers from before plus file1, never accepted, and file2, which failed. File3 is still
    // downloading and adds none.
    ASSERT_EQ(env.Delivered(), 5u);
    EXPECT_EQ(env.notify.Count("came 30001 file1.txt 101 state 0"), 2u);
    EXPECT_EQ(env.notify.Count("came 30001 file2.txt 102 state 0"), 2u);
    EXPECT_EQ(env.notify.Count("came 30001 file3.txt 103 state 0"), 1u);
    // The new offers replace the old entries, so there are still three and not five.
    RunOnCore([&] { EXPECT_EQ(mgr->RecvCount(), 3u); });
    EXPECT_EQ(stalled.Heads().size(), 1u);
    // The file offered anew is received under its new offer.
    ZRMSG::tagMsgPacket* again = nullptr;
    // Deliveries 0 to 2 came from the first listing and 3 is file1 again, so 4 is file2.
    RunOnCore([&] { again = env.delivered[4]; });
    RunOnCore([&] { EXPECT_EQ(U8(static_cast<tag_msg_elem_file*>(again->arElems.v[0])->strFileName), "file2.txt"); });
    RunOnCore([&] { EXPECT_TRUE(mgr->RecvFile(again->arElems.v[0], again)); });
    // A second request at this server shows that the new packet really started a download and was
    // not just accepted.
    ASSERT_TRUE(WaitUntil([&] { return closing.Heads().size() == 2; }));
}

TEST_F(OfflineFiles, ListingsAreBounded) {
    // A server that never ends its list but sends nothing new.
    RunOnCore([&] { mgr->QueryOfflineFile(nullptr, 0, 0); });
    RunOnCore([&] { env.sender.Reply(0, QueryReply({Rec(1)}, false)); });
    // The same record again brings nothing new, so paging stops here even though the end mark is
    // missing, and what was gathered is delivered.
    RunOnCore([&] { env.sender.Reply(1, QueryReply({Rec(1)}, false)); });
    EXPECT_EQ(env.sender.Count(), 2u);
    EXPECT_EQ(env.Delivered(), 1u);
    // One that sends new files for ever stops after its page limit.
    RunOnCore([&] { mgr->QueryOfflineFile(nullptr, 0, 0); });
    // Each reply holds one UUID not seen before, so only the page limit can stop the paging. The
    // loop ends when a reply causes no further request; its own bound of 200 has to stay above
    // kMaxListPages.
    for (int page = 0; page < 200; ++page) {
        size_t last = env.sender.Count() - 1;
        RunOnCore([&] { env.sender.Reply(last, QueryReply({Rec(1000 + page)}, false)); });
        if (env.sender.Count() == last + 1) break;
    }
    // Two requests came from the first part. Each page of the second part brought one file, so the
    // deliveries grow by the same number as the requests.
    EXPECT_EQ(env.sender.Count(), 2u + CZROfflineFileMgr::kMaxListPages);
    EXPECT_EQ(env.Delivered(), 1u + CZROfflineFileMgr::kMaxListPages);
}

TEST_F(OfflineFiles, ServerNoticesAskForTheirFileOnce) {
    testsupport::LogCapture log;
    FileRec f = Rec(7);
    // Before the first query a notice is not looked at.
    Push(Notice(kPeer, 3, f.uuid));
    EXPECT_EQ(env.sender.Count(), 0u);
    RunOnCore([&] { mgr->QueryOfflineFile(nullptr, 0, 0); });
    RunOnCore([&] { env.sender.Reply(0, QueryReply({}, true)); });
    // A notice older than the first query neither.
    Push(Notice(kPeer, 3, f.uuid, 0, 0, uint32_t(os::GetTime() - 100)));
    // The notice is dated 100 seconds back, before the query just made, so the listing already
    // covers its file.
    EXPECT_EQ(env.sender.Count(), 1u);
    Push(Notice(kPeer, 3, f.uuid));
    ASSERT_EQ(env.sender.Count(), 2u);
    Bytes q = env.sender.At(1).body;
    EXPECT_EQ(q[1], OFFLINEFILE_QUERY_UUID);
    // The UUID is the rest of the body from byte 10 on, so this also shows that nothing follows
    // it.
    EXPECT_EQ(std::string(q.begin() + 10, q.end()), f.uuid);
    // The same UUID again sends nothing.
    Push(Notice(kPeer, 3, f.uuid));
    EXPECT_EQ(env.sender.Count(), 2u);
    EXPECT_TRUE(log.Contains("CZROfflineFileMgr", "On ServerPush is Process!"));
    // The answer is delivered at once, but only for the notice's own contact.
    FileRec stranger = Rec(8);
    stranger.sender = 39999;
    // Both records come in one reply to the peer's notice, but the stranger's has another sender
    // and is dropped, so a notice from one contact cannot bring in a file from another.
    RunOnCore([&] { env.sender.Reply(1, QueryReply({stranger, f}, true, OFFLINEFILE_QUERY_UUID)); });
    EXPECT_EQ(env.Delivered(), 1u);
    EXPECT_TRUE(env.notify.Has("came 30001 file7.txt 107 state 0"));
}

TEST_F(OfflineFiles, AContactsAnswerCountsOnlyForAFileSentToIt) {
    // Nothing has been remembered as sent yet, so the answer has no file to belong to and is
    // dropped.
    Push(Notice(kPeer, 2, "report.pdf", 1, 5000));
    EXPECT_TRUE(env.notify.Events().empty());
    RunOnCore([&] { mgr->RememberSent(kPeer, tag_st_str("report.pdf"), 5000); });
    // The contact is wrong here and the name on the next line; each alone is enough for the answer
    // to be dropped, and neither uses up the remembered file.
    Push(Notice(39999, 2, "report.pdf", 1, 5000));
    Push(Notice(kPeer, 2, "other.pdf", 1, 5000));
    EXPECT_TRUE(env.notify.Events().empty());
    // Status 2 is the refusal, which reaches the user as state 4.
    Push(Notice(kPeer, 2, "report.pdf", 2, 5000));
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"came 30001 report.pdf 5000 state 4"}));
    // Said once.
    Push(Notice(kPeer, 2, "report.pdf", 1, 5000));
    EXPECT_EQ(env.notify.Events().size(), 1u);
}

TEST_F(OfflineFiles, RequestsForFilesItDoesNotHave) {
    testsupport::LogCapture log;
    ZRMSG::tagMsgPacket* packet = ZRMSG::tagMsgPacket::CreateInstance();
    tag_msg_elem_file elem;
    RunOnCore([&] {
        EXPECT_FALSE(mgr->CancelRecvFile(&elem, packet));
        EXPECT_FALSE(mgr->CancelSendFile(&elem, packet));
        EXPECT_FALSE(mgr->RecvFile(&elem, packet));
        EXPECT_FALSE(mgr->RefuseRecvFile(&elem, packet));
        EXPECT_FALSE(mgr->RecvFile(nullptr, packet));
        EXPECT_FALSE(mgr->SendOfflineFile(nullptr, &elem));
        // Without an element there is no particular file to miss, so this succeeds even with no
        // job running.
        EXPECT_TRUE(mgr->CancelRecvFile(nullptr));
    });
    int noJob = 0;
    for (auto& l : log.Lines()) noJob += l.text == "Recive OfflineFile param is Wrong,No this MsgPack!";
    // Four of the calls above write this line. The text is compared whole, spelling included, so
    // rewording the log message means changing it here too.
    EXPECT_EQ(noJob, 4);
    packet->UnlockRelease();
}

class SendJob : public OfflineFiles {
public:
    // A packet to the peer with one file element for the path.
    void Start(const std::string& path) {
        // SendOfflineFile returns true even for a missing or empty file; such failures arrive
        // through the notifications and the element's state. The fixture holds the packet's
        // reference, while elem belongs to the packet and is valid only as long as it.
        RunOnCore([&] {
            packet = ZRMSG::tagMsgPacket::CreateInstance();
            packet->uReceiverUin = kPeer;
            auto* e = new tag_msg_elem_file();
            e->strFileName = tag_st_stru16(path.c_str(), -1);
            elem = e;
            packet->AddElem(e);
            EXPECT_TRUE(mgr->SendOfflineFile(packet, e));
        });
    }
    void TearDown() override {
        // The base deletes the manager with its jobs first, so the packet is released when no job
        // can still be using it.
        OfflineFiles::TearDown();
        if (packet) packet->UnlockRelease();
    }
    // A result other than 0 is a refusal; an empty signature with result 0 makes the job fail as
    // well.
    Bytes SigReply(const std::string& sig, uint32_t result = 0) {
        Bytes b;
        Put8(b, 6);
        Put32(b, result);
        PutBytes(b, sig, 4);
        return b;
    }
    Bytes UploadReply(uint16_t port, uint8_t exists, uint32_t block) {
        Bytes b;
        Put8(b, 1);
        Put32(b, 0);
        PutBytes(b, "ok", 2);
        for (int i = 0; i < 5; ++i) Put32(b, 0);
        Put32(b, 0x7F000001);
        Put16(b, port);
        PutBytes(b, "the-uuid-of-file", 2);
        PutBytes(b, "UK", 2);
        Put8(b, exists);
        Put32(b, block);
        return b;
    }
    Bytes StatsReply(uint8_t sub = 2, uint32_t result = 0, const std::string& msg = "done") {
        Bytes b;
        Put8(b, sub);
        Put32(b, result);
        PutBytes(b, msg, 2);
        return b;
    }
    uint32_t State() {
        uint32_t s = 0;
        RunOnCore([&] { s = elem->dwState; });
        return s;
    }
    size_t Jobs() {
        size_t n = 0;
        RunOnCore([&] { n = mgr->SendCount(); });
        return n;
    }
    ZRMSG::tagMsgPacket* packet = nullptr;
    tag_msg_elem_file* elem = nullptr;
};

TEST_F(SendJob, AFileGoesUpThroughEveryStep) {
    const std::string data(5000, 'z');
    std::ofstream(dir.File("send.bin"), std::ios::binary) << data;
    std::string uploaded;
    std::mutex mu;
    ScriptedServer http([&](const std::string& head, const std::string& body, int) {
        std::lock_guard<std::mutex> g(mu);
        uploaded += body;
        // Range tells the client how much the server holds, and it continues from there. With
        // blocks of 2048 the 5000 bytes go as 2048, 2048 and 904, so the header says 2048, 4096
        // and 5000.
        return "HTTP/1.1 200 OK\r\nUser-ReturnCode: 0\r\nRange: " + std::to_string(uploaded.size()) + "\r\n\r\n";
    });
    Start(dir.File("send.bin"));
    ASSERT_EQ(env.sender.Count(), 1u);
    Bytes sig = env.sender.At(0).body;
    // Sub-command 6, a zero byte, and the receiver's uin in four bytes, followed by zeros.
    EXPECT_EQ(sig, (Bytes{6, 0, 0, 0x75, 0x31, 0, 0, 0, 0, 0, 0, 0, 0}));
    RunOnCore([&] { env.sender.Reply(0, SigReply("SIGNATURE-16BYTE")); });
    ASSERT_EQ(env.sender.Count(), 2u);
    // Sub-command 1: the signature twice, the size, the name, the MD5 twice and the path.
    Bytes up = env.sender.At(1).body;
    Bytes want = {1, 0, 0, 0, 0};
    PutBytes(want, "SIGNATURE-16BYTE", 2);
    PutBytes(want, "SIGNATURE-16BYTE", 2);
    Put16(want, 0);
    Put32(want, 5000);
    // The name goes without its folder; the full path is a separate field at the end.
    PutBytes(want, "send.bin", 2);
    PutBytes(want, Md5(data), 1);
    PutBytes(want, Md5(data), 1);
    PutBytes(want, dir.File("send.bin"), 2);
    EXPECT_EQ(up, want);
    // The file is said to exist already: it is uploaded all the same.
    RunOnCore([&] { env.sender.Reply(1, UploadReply(http.port(), 1, 2048)); });
    EXPECT_TRUE(env.notify.Has("start"));
    // The third request is sent only when the upload has finished, so waiting for it also means
    // that the server has all the bytes. It comes from another thread, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == 3; }));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(uploaded, data);
    }
    EXPECT_TRUE(env.notify.Has("complete 1"));
    Bytes stats = env.sender.At(2).body;
    // The second byte is 0 when the sender reports; the receiving side's report has 3 in that
    // place.
    Bytes wantStats = {2, 0, 0, 0, 0x75, 0x31};
    PutBytes(wantStats, "the-uuid-of-file", 2);
    EXPECT_EQ(stats, wantStats);
    EXPECT_EQ(env.notify.lastProgress, std::make_pair(5000u, 5000u));
    RunOnCore([&] { env.sender.Reply(2, StatsReply()); });
    EXPECT_EQ(State(), 7u);
    EXPECT_TRUE(env.notify.Has("result 1"));
    // The receiver is told only after the server has answered the report, so the notice never
    // precedes a file that is ready to fetch.
    EXPECT_EQ(env.CC(), (std::vector<std::string>{"to 30001 cmd 169 sub 1 status 0 uuid the-uuid-of-file"}));
    ASSERT_TRUE(WaitUntil([&] { return Jobs() == 0; }));
}

TEST_F(SendJob, StepsThatFail) {
    struct Case {
        const char* name;
        // The steps receive the fixture as an argument because the table's lambdas capture
        // nothing.
        std::function<void(SendJob&)> run;
        uint32_t state;
    };
    std::ofstream(dir.File("f.bin"), std::ios::binary) << "12345";
    std::ofstream(dir.File("empty.bin"), std::ios::binary) << "";
    // The state shows how far the job came: 2 when the file cannot be used, 7 when the server
    // answered, 6 when the transfer failed, 8 on a time-out. A finished upload also ends in 7, so
    // the result line has to be checked too.
    const Case cases[] = {
        {"an empty file, before any request",
         [](SendJob& t) {
             t.Start(t.dir.File("empty.bin"));
             EXPECT_EQ(t.env.sender.Count(), 0u);
         },
         2},
        {"a missing file", [](SendJob& t) { t.Start(t.dir.File("none.bin")); }, 2},
        {"signature refused",
         [](SendJob& t) {
             t.Start(t.dir.File("f.bin"));
             RunOnCore([&] { t.env.sender.Reply(0, t.SigReply("", 1)); });
         },
         7},
        {"an empty signature",
         [](SendJob& t) {
             t.Start(t.dir.File("f.bin"));
             RunOnCore([&] { t.env.sender.Reply(0, t.SigReply("")); });
         },
         7},
        {"a request timed out",
         [](SendJob& t) {
             t.Start(t.dir.File("f.bin"));
             RunOnCore([&] { t.env.sender.TimeOut(0); });
         },
         8},
        {"the upload server unreachable",
         [](SendJob& t) {
             t.Start(t.dir.File("f.bin"));
             RunOnCore([&] { t.env.sender.Reply(0, t.SigReply("S")); });
             RunOnCore([&] { t.env.sender.Reply(1, t.UploadReply(1, 0, 1000)); });
             // The connection fails outside the core thread, so this outcome arrives later, unlike
             // those caused by a direct reply.
             EXPECT_TRUE(WaitUntil([&] { return t.env.notify.Has("complete 0"); }));
         },
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the case's first request number 0 again, which the steps rely on.
        env.sender.Clear();
        {
            std::lock_guard<std::mutex> g(env.notify.mu);
            // Otherwise "result 0" and "complete 0" from the case before would satisfy the checks
            // of this one.
            env.notify.events.clear();
        }
        RunOnCore([&] {
            // The previous round waited until no job was left, so its packet has no user any more.
            if (packet) packet->UnlockRelease();
            packet = nullptr;
        });
        c.run(*this);
        ASSERT_TRUE(WaitUntil([&] { return Jobs() == 0; }));
        EXPECT_EQ(State(), c.state);
        EXPECT_TRUE(env.notify.Has("result 0"));
        EXPECT_TRUE(env.notify.Has("complete 0"));
        EXPECT_TRUE(env.CC().empty());
    }
}

TEST_F(SendJob, AJobNobodyAnswersIsEndedSoTheQueueMovesOn) {
    // Time moves only when the test advances it, so the idle limit can be crossed without waiting
    // for it.
    testsupport::ScopedManualClock clock;
    std::ofstream(dir.File("f.bin"), std::ios::binary) << "12345";
    Start(dir.File("f.bin"));
    ASSERT_EQ(Jobs(), 1u);
    // One second short of the limit, so the job must still be there.
    clock->Advance(CZROfflineFileMgr::kJobIdleTimeOutMs - 1000);
    LetCorePass();
    // A real pause lets a check that is wrongly due reach the core thread before the job is
    // counted.
    os::RealSleep(20);
    LetCorePass();
    EXPECT_EQ(Jobs(), 1u);
    // The idle time is now the limit plus one watchdog interval plus one second, so at least one
    // check falls after the limit.
    clock->Advance(CZROfflineFileMgr::kWatchdogMs + 2000);
    ASSERT_TRUE(WaitUntil([&] { return Jobs() == 0; }));
    EXPECT_EQ(State(), 8u);
    EXPECT_TRUE(env.notify.Has("result 0"));
    EXPECT_TRUE(env.notify.Has("complete 0"));
}

// Answers with the data from the given offset: 150000 bytes from 0 give "bytes 0-149999/150000"
// and a length of 150000. The data must not be empty, since the last position is its size less
// one.
std::string Partial(const std::string& data, uint32_t from) {
    return "HTTP/1.1 206 Partial Content\r\nUser-ReturnCode: 0\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) + "\r\nContent-Length: " +
           std::to_string(data.size() - from) + "\r\n\r\n" + data.substr(from);
}

TEST_F(OfflineFiles, AnAcceptedFileIsReceivedIntoTheReceiveFolder) {
    const std::string data(150000, 'q');
    ScriptedServer http([&](const std::string&, const std::string&, int) { return Partial(data, 0); });
    FileRec f = Rec(1, http.port(), data);
    auto [packet, elem] = ListOne(f);
    RunOnCore([&] { EXPECT_TRUE(mgr->RecvFile(elem, packet)); });
    // Request 0 was the listing; request 1 is the report sent once the file is in place, so the
    // folder can be read after this.
    ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == 2; }));
    EXPECT_EQ(ReadFile(dir.File("inbox/file1.txt")), data);
    EXPECT_FALSE(transfertest::TempBeside(dir.File("inbox/file1.txt")));
    // The key goes into the request line as hex: "rkey1" is 72 6B 65 79 31. The space after it
    // shows that it ends the address.
    EXPECT_NE(http.Heads()[0].find("rkey=726B657931 "), std::string::npos);
    Bytes stats = env.sender.At(1).body;
    Bytes want = {2, 3, 0, 0, 0x75, 0x31};
    PutBytes(want, f.uuid, 2);
    EXPECT_EQ(stats, want);
    // Sub-command 2, a four-byte result of 0, then the text "ok" with its two-byte length. The
    // contact is told when this reply comes in.
    RunOnCore([&] { env.sender.Reply(1, Bytes{2, 0, 0, 0, 0, 0, 2, 'o', 'k'}); });
    EXPECT_EQ(env.CC(), (std::vector<std::string>{"to 30001 cmd 169 sub 2 status 1 file1.txt 150000"}));
    EXPECT_TRUE(env.notify.Has("start"));
    EXPECT_TRUE(env.notify.Has("complete 1"));
    ASSERT_TRUE(WaitUntil([&] {
        size_t n = 1;
        RunOnCore([&] { n = mgr->RecvCount(); });
        return n == 0;
    }));
}

TEST_F(OfflineFiles, AFileOfTheSameNameInTheReceiveFolderStays) {
    const std::string data(20000, 'w');
    dir.Write("inbox/file1.txt", "the earlier file1");
    ScriptedServer http([&](const std::string&, const std::string&, int) { return Partial(data, 0); });
    FileRec f = Rec(1, http.port(), data);
    auto [packet, elem] = ListOne(f);
    RunOnCore([&] { EXPECT_TRUE(mgr->RecvFile(elem, packet)); });
    ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == 2; }));
    EXPECT_EQ(ReadFile(dir.File("inbox/file1.txt")), "the earlier file1");
    // The number goes before the extension, so the file keeps its type.
    EXPECT_EQ(ReadFile(dir.File("inbox/file1(1).txt")), data);
    EXPECT_FALSE(transfertest::TempBeside(dir.File("inbox/file1.txt")));
    EXPECT_TRUE(env.notify.Has("complete 1"));
    // The element names where the file is.
    RunOnCore([&] {
        EXPECT_EQ(std::string(tag_st_str(static_cast<tag_msg_elem_file*>(elem)->strTargetPath).c_str()),
                  dir.File("inbox/file1(1).txt"));
    });
}

// A file is offered under the name it came with whenever it can be
// written, by the one rule in bytes: a name longer than a folder takes
// (86 CJK characters, 262 bytes of UTF-8) is received under a name cut at a
// character boundary, its extension kept; a name that is not UTF-8 is
// written repaired. The sender hears of the file by the name it sent.
TEST_F(OfflineFiles, LongAndBrokenNamesAreReceivedUnderTheNameTheFolderTakes) {
    std::string cjk86, cjk83;
    // The first 83 characters go to one string and the last 3 to the other; joined below, they
    // make the name of 86.
    for (int i = 0; i < 86; ++i) (i < 83 ? cjk83 : cjk86) += "\xE6\x96\x87";
    cjk86 = cjk83 + cjk86;
    // U+FFFD, the replacement character, in UTF-8. Each byte that cannot be decoded becomes one,
    // so the three bytes of the surrogate give three.
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        const char* label;
        std::string name, written;
    };
    // The limit is 255 bytes with the extension: 83 characters of 3 bytes plus ".txt" make 253,
    // and one more would make 256. For the letters, 251 plus ".bin" is exactly 255.
    const Case cases[] = {
        {"86 CJK characters", cjk86 + ".txt", cjk83 + ".txt"},
        {"300 letters", std::string(300, 'l') + ".bin", std::string(251, 'l') + ".bin"},
        {"a surrogate", "x\xED\xA0\x80y.txt", "x" + bad + bad + bad + "y.txt"},
        {"a stray byte", "x\xFFy.txt", "x" + bad + "y.txt"},
    };
    // The manager lives through all the cases, so each needs a new number; a UUID it already knows
    // would not be offered again.
    int i = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string content = std::string(3000, 'n') + c.label;
        ScriptedServer http([&](const std::string&, const std::string&, int) { return Partial(content, 0); });
        FileRec f = Rec(i++, http.port(), content);
        f.name = c.name;
        auto [packet, elem] = ListOne(f);
        std::string offered;
        RunOnCore([&] { offered = U8(static_cast<tag_msg_elem_file*>(elem)->strFileName); });
        // The offer shows the repaired name in full; it is cut only when the file is written.
        EXPECT_EQ(offered, tag_st_str(tag_st_stru16(c.name.c_str(), -1)).c_str());
        const size_t sent = env.sender.Count();
        bool started = false;
        RunOnCore([&] { started = mgr->RecvFile(elem, packet); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(WaitUntil([&] { return env.sender.Count() == sent + 1; }));
        // The whole folder is compared, so a leftover temporary file would show up here as well.
        EXPECT_EQ(transfertest::FilesIn(dir.File("inbox")), std::vector<std::string>{c.written});
        EXPECT_EQ(ReadFile(dir.File("inbox/" + c.written)), content);
        RunOnCore([&] { env.sender.Reply(sent, Bytes{2, 0, 0, 0, 0, 0, 2, 'o', 'k'}); });
        EXPECT_EQ(env.CC().back(), "to 30001 cmd 169 sub 2 status 1 " + offered + " " + std::to_string(content.size()));
        // Leaves the folder empty for the next case, which expects to find just its own file.
        std::remove(dir.File("inbox/" + c.written).c_str());
    }
}

TEST_F(OfflineFiles, ARefusedFileIsReportedAndNeverFetched) {
    ScriptedServer http([&](const std::string&, const std::string&, int) { return std::string("CLOSE"); });
    FileRec f = Rec(2, http.port());
    auto [packet, elem] = ListOne(f);
    RunOnCore([&] { EXPECT_TRUE(mgr->RefuseRecvFile(elem, packet)); });
    ASSERT_EQ(env.sender.Count(), 2u);
    // The server gets the same report as for a received file, so it stops offering it; only the
    // notice to the sender, with status 2, tells a refusal apart.
    Bytes want = {2, 3, 0, 0, 0x75, 0x31};
    PutBytes(want, f.uuid, 2);
    EXPECT_EQ(env.sender.At(1).body, want);
    EXPECT_EQ(env.CC(), (std::vector<std::string>{"to 30001 cmd 169 sub 2 status 2 file2.txt 102"}));
    RunOnCore([&] { env.sender.Reply(1, Bytes{2, 0, 0, 0, 0, 0, 0}); });
    // Gives a download started by mistake the time to reach the server before its requests are
    // checked.
    os::RealSleep(20);
    EXPECT_TRUE(http.Heads().empty());
}

TEST_F(OfflineFiles, FilesAreWrittenOnlyInsideTheReceiveFolder) {
    testsupport::LogCapture log;
    FileRec bad = Rec(3);
    bad.name = "../../etc/passwd";
    auto [packet, elem] = ListOne(bad);
    // The server's name does not survive as a path.
    std::string name;
    RunOnCore([&] { name = U8(static_cast<tag_msg_elem_file*>(elem)->strFileName); });
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(".."), std::string::npos);
    // One absolute path elsewhere and one relative path that climbs out; both must be turned down
    // before any request is made.
    const char* targets[] = {"/tmp/elsewhere/x.txt", "../x.txt"};
    for (const char* t : targets) {
        RunOnCore([&] {
            static_cast<tag_msg_elem_file*>(elem)->strTargetPath = tag_st_stru16(t, -1);
            EXPECT_FALSE(mgr->RecvFile(elem, packet)) << t;
        });
    }
    RunOnCore([&] {
        // This path begins with the receive folder's own name yet leads to its parent, so
        // comparing prefixes alone would let it through.
        static_cast<tag_msg_elem_file*>(elem)->strTargetPath = tag_st_stru16((dir.File("inbox") + "/..").c_str(), -1);
        EXPECT_FALSE(mgr->RecvFile(elem, packet));
    });
    EXPECT_TRUE(log.Contains("CZROfflineFileMgr", "is not in the receive folder"));
    // Only the listing was sent: a rejected target reports nothing to the server, so the file is
    // not marked as received.
    EXPECT_EQ(env.sender.Count(), 1u);
}

}  // namespace
