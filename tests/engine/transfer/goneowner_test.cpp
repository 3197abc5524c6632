// A transfer whose owner is destroyed while a report to it is still on its
// way (posted to the core thread, or about to come from the transfer's own
// thread): the report reaches nothing. Each owner writes into its own memory
// when called, so a call into a freed owner is caught by the address
// sanitizer; with the owner kept, the same report arrives exactly once. The
// picture centre's per-peer receivers are owned by the centre and go with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "engine/core/weakref.h"
#include "engine/transfer/filereceiver.h"
#include "engine/transfer/filesender.h"
#include "engine/transfer/offlinehttp.h"
#include "engine/transfer/onlinepic.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/transfer/lcnn_fake.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/platform.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

constexpr uint64_t kA = 701, kB = 702;
constexpr uint32_t kSid = 31;

// Completions that reached an owner, counted outside every owner.
std::atomic<int> g_completions{0};

// All four owner kinds in one: it records every call in its own members.
class Owner : public CFileSenderSinkSafe,
              public CFileReceiverSinkSafe,
              public COfflineSenderSinkSafe,
              public COfflineReceiverSinkSafe {
public:
    void OnSendStart(uint64_t, uint32_t, IFileSender*) override { ++m_calls; }
    void OnSendProgress(uint64_t, uint32_t, IFileSender*, uint64_t, uint64_t, uint64_t, uint64_t) override {
        ++m_calls;
    }
    void OnSendComplete(uint64_t, uint32_t, IFileSender*, uint32_t) override { Completed(); }
    void OnFileRequest(uint64_t, uint32_t, IFileReceiver*, const tag_st_stru16&, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t) override {
        ++m_calls;
    }
    void OnRecvProgress(uint64_t, uint32_t, IFileReceiver*, uint64_t, uint64_t, uint64_t, uint64_t) override {
        ++m_calls;
    }
    void OnRecvComplete(uint64_t, uint32_t, IFileReceiver*, uint32_t) override { Completed(); }
    void OnComplete(uint32_t) override { Completed(); }
    void OnComplete(uint32_t, const tag_st_str&) override { Completed(); }
    void OnProgress(uint32_t, uint32_t, uint32_t, uint32_t) override { ++m_calls; }

private:
    void Completed() {
        ++m_calls;
        g_completions.fetch_add(1);
    }
    std::atomic<int> m_calls{0};
};

std::unique_ptr<Owner> MakeOwner() { return std::unique_ptr<Owner>(new CWeakFinal<Owner>); }

// Each case makes a completion pending for its owner, ends the owner there
// when asked, lets the completion come and returns how many arrived after
// the owner's end (or after the point where it would have ended).

int FileSenderCompletion(bool bEndOwner) {
    testsupport::TempDir dir;
    const std::string src = dir.File("face.gif");
    std::ofstream(src, std::ios::binary) << transfertest::Data(3000, 5);
    transfertest::FakeLink link(kA, kB, kSid);
    std::unique_ptr<Owner> owner = MakeOwner();
    std::unique_ptr<CFileSender> sender;
    int before = 0;
    RunOnCore([&] {
        sender.reset(new CWeakFinal<CFileSender>(&link.a));
        sender->Init(owner.get(), 200, 2100, kB, 0, kSid);
        uint32_t err = 0;
        EXPECT_TRUE(sender->SendFile(src, err));
        // The session ends: the completion is posted to the core thread.
        sender->OnSessionEvent(kB, kSid, LONGCNN_EVENT_FAILED, tag_st_buf());
        before = g_completions.load();
        if (bEndOwner) owner.reset();
    });
    LetCorePass();
    const int after = g_completions.load() - before;
    RunOnCore([&] {
        link.a.SetSessionSink(0, 0, nullptr);
        sender.reset();
        owner.reset();
    });
    return after;
}

int FileReceiverCompletion(bool bEndOwner) {
    transfertest::FakeLink link(kA, kB, kSid);
    std::unique_ptr<Owner> owner = MakeOwner();
    std::unique_ptr<CFileReceiver> receiver;
    int before = 0;
    RunOnCore([&] {
        receiver.reset(new CWeakFinal<CFileReceiver>(&link.b));
        receiver->Init(owner.get(), 200, 2100, kA, 0, kSid);
        receiver->OnSessionEvent(kA, kSid, LONGCNN_EVENT_FAILED, tag_st_buf());
        before = g_completions.load();
        if (bEndOwner) owner.reset();
    });
    LetCorePass();
    const int after = g_completions.load() - before;
    RunOnCore([&] {
        link.b.SetSessionSink(0, 0, nullptr);
        receiver.reset();
        owner.reset();
    });
    return after;
}

// The transfer's thread connects to a loopback listener that says nothing;
// once accepted, the owner may end, then the listener closes the connection
// and the thread reports the close.
template <class Transfer, class StartFn>
int OfflineCompletion(bool bEndOwner, StartFn start) {
    testsupport::TempDir dir;
    uint16_t port = 0;
    const int listener = transfertest::ListenLoopback(1, port);
    std::unique_ptr<Owner> owner = MakeOwner();
    Transfer transfer;
    EXPECT_TRUE(start(transfer, dir, port, owner.get()));
    const int peer = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    const int before = g_completions.load();
    if (bEndOwner) owner.reset();
    ::close(peer);
    EXPECT_TRUE(WaitUntil([&] { return !transfer.IsRunning(); }));
    const int after = g_completions.load() - before;
    ::close(listener);
    return after;
}

int OfflineSenderCompletion(bool bEndOwner) {
    return OfflineCompletion<COfflineSender>(
        bEndOwner, [](COfflineSender& s, testsupport::TempDir& dir, uint16_t port, Owner* owner) {
            const std::string data = transfertest::Data(4000, 7);
            std::ofstream(dir.File("up.bin"), std::ios::binary) << data;
            OfflineSendRequestInfo info;
            info.dwFileSize = uint32_t(data.size());
            info.bufFileKey.Assign(transfertest::Md5(data).data(), 16);
            info.dwServerIP = htonl(INADDR_LOOPBACK);
            info.wServerPort = port;
            info.dwBlockSize = 2048;
            return s.Start(std::fopen(dir.File("up.bin").c_str(), "rb"), info, owner);
        });
}

int OfflineReceiverCompletion(bool bEndOwner) {
    return OfflineCompletion<COfflineReceiver>(
        bEndOwner, [](COfflineReceiver& r, testsupport::TempDir& dir, uint16_t port, Owner* owner) {
            OfflineRecvRequestInfo info;
            info.dwFileSize = 4000;
            info.bFileSizeKnown = true;
            info.dwServerIP = htonl(INADDR_LOOPBACK);
            info.wServerPort = port;
            info.strFinalPath = dir.File("down.bin").c_str();
            return r.Start(info, owner, tag_st_str(dir.File("down.tmp").c_str()));
        });
}

// The picture centre owns its per-peer receivers, which call it: one waits
// for the peer's acceptance (a core timer) when the centre is deleted.
int OnlinePicWaitForAcceptance(bool bEndOwner) {
    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    static testsupport::TempDir dir;  // the info centre's, once per process
    transfertest::FakeLink link(kB, kA, kSid);
    std::unique_ptr<COnlinePicRecvCenter> centre;
    ZRMSG::tagMsgPacket* packet = nullptr;
    RunOnCore([&] {
        static const bool ready = GetInfoCenter()->Initialize(dir.path().c_str());
        ASSERT_TRUE(ready);
        centre = std::make_unique<COnlinePicRecvCenter>(&link.b);
        packet = ZRMSG::tagMsgPacket::CreateInstance();
        packet->uSenderUin = kA;
        packet->uReceiverUin = kB;
        auto* e = new tag_msg_elem_pic();
        std::string path;
        ASSERT_TRUE(OnlinePicPath(tag_st_stru16("face.gif", -1), path));
        e->strPath = tag_st_stru16(path.c_str(), -1);
        packet->AddElem(e);
        EXPECT_TRUE(centre->RecvPic(packet, packet->arElems.v[0]));
        if (bEndOwner) centre.reset();
    });
    clock->Advance(CCustomfaceRecv::kWaitAcceptMs + 1000);
    LetCorePass();
    LetCorePass();
    int after = 0;
    for (const auto& line : log.Lines())
        if (line.module == "CustomfaceRecv" && line.text.find("TIMER_ID_WAIT_ACCEPT") != std::string::npos) ++after;
    RunOnCore([&] {
        link.b.SetSessionSink(0, 0, nullptr);
        centre.reset();
        packet->UnlockRelease();
    });
    return after;
}

TEST(GoneOwner, APendingReportReachesNoEndedOwner) {
    struct Case {
        const char* name;
        int (*run)(bool bEndOwner);
    };
    const Case cases[] = {
        {"file sender, completion posted to the core thread", FileSenderCompletion},
        {"file receiver, completion posted to the core thread", FileReceiverCompletion},
        {"offline sender, completion from its thread", OfflineSenderCompletion},
        {"offline receiver, completion from its thread", OfflineReceiverCompletion},
        {"online picture centre, a receiver's wait for acceptance", OnlinePicWaitForAcceptance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(false), 1) << "owner kept";
        EXPECT_EQ(c.run(true), 0) << "owner ended";
    }
}

}  // namespace
