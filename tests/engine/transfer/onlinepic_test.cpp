// The custom-face receiver's timers on the manual clock, with a file sender
// at the other end of an in-process link: the wait for the peer's acceptance
// ends once the connection stands, so a transfer that moves is not failed
// 60 s after its request; a peer that never announces the file is given up
// after 60 s and its session cancelled. Also the file-list forms.
#include "engine/transfer/onlinepic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "engine/storage/infocenter.h"
#include "tests/engine/transfer/lcnn_fake.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/platform.h"

namespace {

using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::FakeLink;
using transfertest::ReadFile;

// kA sends the face and kB receives it, and the packet, the link and the sender all follow that
// direction. kSid goes to the link, to the injected events and to the sender, so that all three
// speak of one session.
constexpr uint64_t kA = 601, kB = 602;
constexpr uint32_t kSid = 9;

class Results : public CCustomfaceRecvSink {
public:
    void OnComplete(uint64_t, uint32_t, ZRMSG::tagMsgPacket*, tag_msg_elem*, bool ok) override {
        (ok ? good : bad)++;
    }
    // Atomic because the test thread polls these counts in WaitUntil while the core thread may be
    // raising them.
    std::atomic<int> good{0}, bad{0};
};

class CustomfaceRecvTimers : public ::testing::Test {
protected:
    void SetUp() override {
        RunOnCore([&] { ASSERT_TRUE(GetInfoCenter()->Initialize(dir.path().c_str())); });
        // Counts the type 15 messages from side 1 and gives the same answer for every message, so
        // watching the link does not change what passes over it.
        link.SetFilter([this](int from, uint16_t type, std::vector<uint8_t>&) {
            if (from == 1 && type == 15) ++lists;
            return true;
        });
        RunOnCore([&] {
            recv.reset(new CWeakFinal<CCustomfaceRecv>(kA, &results, &link.b));
            // The versions are set on both ends before any test calls Add, and the sender in the
            // first test is initialised with the same 200 and 2100.
            link.a.Session().wPeerLongCnnVer = 200;
            link.b.Session().wPeerLongCnnVer = 200;
            link.b.Session().wPeerClientVer = 2100;
            packet = ZRMSG::tagMsgPacket::CreateInstance();
            packet->uSenderUin = kA;
            packet->uReceiverUin = kB;
            auto* e = new tag_msg_elem_pic();
            // This needs the info centre initialised on the temporary folder above. The path is
            // kept in the fixture as well as in the element, so a test can read the received file
            // back.
            ASSERT_TRUE(OnlinePicPath(tag_st_stru16("face.gif", -1), path));
            e->strPath = tag_st_stru16(path.c_str(), -1);
            packet->AddElem(e);
        });
    }
    void TearDown() override {
        RunOnCore([&] {
            // Both sinks are taken off the link before the sender and the receiver are destroyed,
            // so the link holds no pointer to a dead object. The packet goes last, because the
            // receiver was handed it together with its element.
            link.a.SetSessionSink(0, 0, nullptr);
            link.b.SetSessionSink(0, 0, nullptr);
            sender.reset();
            recv.reset();
            packet->UnlockRelease();
        });
    }
    // Moves the manual clock and lets the core run what has become due. The short sleep is in real
    // time, since the manual clock gives other threads no time to work, and the second pass picks
    // up what they posted meanwhile.
    void Advance(uint32_t ms) {
        clock->Advance(ms);
        LetCorePass();
        os::RealSleep(10);
        LetCorePass();
    }
    void Add() {
        RunOnCore([&] { recv->Add(packet, packet->arElems.v[0]); });
    }
    // Calls the receiver's event handler directly with an empty buffer, so a test decides when the
    // session counts as connected.
    void Event(uint32_t ev) {
        RunOnCore([&] { recv->OnSessionEvent(kA, kSid, ev, tag_st_buf()); });
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    FakeLink link{kB, kA, kSid};
    std::atomic<int> lists{0};
    Results results;
    std::unique_ptr<CCustomfaceRecv> recv;
    std::unique_ptr<CFileSender> sender;
    ZRMSG::tagMsgPacket* packet = nullptr;
    std::string path;
};

// The request is made at 0 s, the connection stands at 50 s and the check comes at 70 s. That is
// past the 60 s allowed for acceptance, but only 20 s into the wait for the announcement.
TEST_F(CustomfaceRecvTimers, AConnectedTransferOutlivesTheWaitForAcceptance) {
    Add();
    Advance(50000);
    Event(LONGCNN_EVENT_CONNECTED);
    ASSERT_TRUE(WaitUntil([&] { return lists >= 1; }));
    // Past 60 s since the request: the wait for acceptance no longer counts.
    Advance(20000);
    EXPECT_EQ(results.bad, 0);
    const std::string data(25000, 'f');
    std::ofstream(dir.File("src.gif"), std::ios::binary) << data;
    RunOnCore([&] {
        sender.reset(new CWeakFinal<CFileSender>(&link.a));
        sender->Init(nullptr, 200, 2100, kB, 0, kSid);
        uint32_t err;
        EXPECT_TRUE(sender->SendFile(dir.File("src.gif"), err));
    });
    // Waits for either outcome, so a failed transfer ends the wait at once and shows in the next
    // check instead of as a time-out.
    ASSERT_TRUE(WaitUntil([&] { return results.good + results.bad >= 1; }));
    EXPECT_EQ(results.good, 1);
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_EQ(link.b.cancels, 0);
    // The next one is there already: it completes at once.
    Add();
    // Checked without waiting: the file from the first transfer is at the path, so the count must
    // have gone from 1 to 2 by the time Add returns.
    EXPECT_EQ(results.good, 2);
}

TEST_F(CustomfaceRecvTimers, APeerThatNeverAnnouncesIsGivenUp) {
    Add();
    Event(LONGCNN_EVENT_CONNECTED);
    ASSERT_TRUE(WaitUntil([&] { return lists >= 1; }));
    // The two steps bracket the limit: 1 s before it nothing may have failed, and 1 s after it the
    // receiver must have given up.
    Advance(CCustomfaceRecv::kWaitRequestMs - 1000);
    EXPECT_EQ(results.bad, 0);
    Advance(2000);
    ASSERT_TRUE(WaitUntil([&] { return results.bad >= 1; }));
    EXPECT_EQ(results.bad, 1);
    EXPECT_EQ(link.b.cancels, 1);
}

TEST_F(CustomfaceRecvTimers, APeerThatNeverAcceptsIsGivenUp) {
    Add();
    Advance(CCustomfaceRecv::kWaitAcceptMs + 1000);
    ASSERT_TRUE(WaitUntil([&] { return results.bad >= 1; }));
    EXPECT_EQ(link.b.cancels, 1);
    // No connected event was sent, so the receiver must not have sent its list, yet the session is
    // cancelled all the same.
    EXPECT_EQ(lists, 0);
}

TEST(FileList, BothFormsAndTheirLimits) {
    const tag_st_stru16 name("IQ~JWU09}}VJMU8E)8J3RK7.gif", -1);
    CByteBuffer b;
    ASSERT_TRUE(EncodeFileList(name, true, b));
    auto names = DecodeFileList(b.GetData(), b.GetLength(), true);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], u"IQ~JWU09}}VJMU8E)8J3RK7.gif");
    ASSERT_TRUE(EncodeFileList(name, false, b));
    // The old form opens with the byte 8 and closes its name with a tab. The malformed cases below
    // build on this layout.
    EXPECT_EQ(b.GetData()[0], 8);
    EXPECT_EQ(b.GetData()[b.GetLength() - 1], '\t');
    names = DecodeFileList(b.GetData(), b.GetLength(), false);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], u"IQ~JWU09}}VJMU8E)8J3RK7.gif");
    // A name without the base-48 form has no old form.
    EXPECT_FALSE(EncodeFileList(tag_st_stru16("x.gif", -1), false, b));
    struct Case {
        const char* name;
        std::string bytes;
        bool current;
        size_t count;
    };
    // The literals are split after a hex escape because C++ would otherwise take a following a, b
    // or B as another hex digit. In the old form a piece without a dot is passed over and the name
    // after it still counts, giving 1, while a short piece with a dot stops the reading before the
    // good name, giving 0.
    const Case cases[] = {
        {"odd length ends the list", std::string("\x02\x03" "abc", 5), true, 0},
        {"cut short", std::string("\x01\x08" "ab", 4), true, 0},
        {"old, piece without a dot skipped", "\x08" "Bnodot\t0123456789ABCDEF0123456789ABCDEF.gif\t", false, 1},
        {"old, short piece with a dot ends it", "\x08" "Ba.b\t0123456789ABCDEF0123456789ABCDEF.gif\t", false, 0},
        {"old, wrong first byte", "\x07" "B0123456789ABCDEF0123456789ABCDEF.gif\t", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeFileList(reinterpret_cast<const uint8_t*>(c.bytes.data()), uint32_t(c.bytes.size()),
                                 c.current)
                      .size(),
                  c.count);
    }
}

TEST(OnlinePicPath, UnsafeNamesHaveNoPath) {
    testsupport::TempDir dir;
    RunOnCore([&] { ASSERT_TRUE(GetInfoCenter()->Initialize(dir.path().c_str())); });
    std::string out;
    // Each of these is refused outright and not trimmed to a usable name: a slash, a backslash, a
    // bare ".." and the empty name.
    for (const char* bad : {"../x.gif", "a/b.gif", "..", "", "a\\b.gif"}) {
        SCOPED_TRACE(bad);
        RunOnCore([&] { EXPECT_FALSE(OnlinePicPath(tag_st_stru16(bad, -1), out)); });
    }
    RunOnCore([&] { EXPECT_TRUE(OnlinePicPath(tag_st_stru16("ok.gif", -1), out)); });
    EXPECT_EQ(out, dir.path() + "/image/pic/ok.gif");
}

}  // namespace
