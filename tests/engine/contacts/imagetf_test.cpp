// The message-media dispatcher: which centre gets an element, on which side,
// with recording centres.
#include "engine/contacts/imagetf.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/base/guid.h"
#include "engine/base/utils.h"
#include "tests/engine/contacts/buddy_fixture.h"

namespace {

using buddy_test::kSelf;
using Lines = std::vector<std::string>;

// Log shared by the fakes below, with entries such as "OffSend.Send" in call order. Being one list
// rather than one per fake, it also shows the order between centres. It outlives a test, so it
// must be cleared before the calls under test.
Lines g_calls;

// Answers true where FileCentre mostly answers false, so a test can tell whether the dispatcher
// hands back the centre's own result.
class RecvCentre : public IMediaRecvCentre {
public:
    explicit RecvCentre(const char* name) : m_name(name) {}
    bool Recv(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Call("Recv"); }
    bool CancelRecv(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Call("CancelRecv"); }
    void CancelAll() override { Call("CancelAll"); }

private:
    bool Call(const char* what) {
        g_calls.push_back(m_name + "." + what);
        return true;
    }
    std::string m_name;
};

class SendCentre : public IMediaSendCentre {
public:
    explicit SendCentre(const char* name) : m_name(name) {}
    bool Send(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Call("Send"); }
    bool CancelSend(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Call("CancelSend"); }
    void CancelAll() override { Call("CancelAll"); }

private:
    bool Call(const char* what) {
        g_calls.push_back(m_name + "." + what);
        return true;
    }
    std::string m_name;
};

// Answers false except from SendFile, so a true from the dispatcher after a cancel here cannot
// have come from the centre.
class FileCentre : public IOfflineFileCentre {
public:
    // Drops the false from Call and reports success, so the file rows of the sending test run with
    // an accepted upload.
    bool SendFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override {
        Call("Send");
        return true;
    }
    bool ListWaiting() override { return Call("List"); }
    bool RecvFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Call("Recv"); }
    // A null element stands for all transfers on that side and is logged under its own name, so
    // the tests can tell it from cancelling one file.
    bool CancelSendFile(tag_msg_elem* e, ZRMSG::tagMsgPacket*) override { return Call(e ? "CancelSend" : "CancelSendAll"); }
    bool CancelRecvFile(tag_msg_elem* e, ZRMSG::tagMsgPacket*) override { return Call(e ? "CancelRecv" : "CancelRecvAll"); }
    bool RefuseRecvFile(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return Call("Refuse"); }

private:
    bool Call(const char* what) {
        g_calls.push_back(std::string("File.") + what);
        return false;
    }
};

// Allocates a fresh element that the packet is given through AddElem; the tests release only the
// packet. A kind not listed, MSG_ELEM_TEXT included, becomes a text element.
tag_msg_elem* Elem(uint32_t kind) {
    switch (kind) {
        case MSG_ELEM_PIC: return new tag_msg_elem_pic();
        case MSG_ELEM_OFFLINEPIC: return new tag_msg_elem_offlinepic();
        case MSG_ELEM_GROUPPIC: return new tag_msg_elem_grouppic();
        case MSG_ELEM_TALK: return new tag_msg_elem_talk();
        case MSG_ELEM_FILE: return new tag_msg_elem_file();
        case MSG_ELEM_SHAKE: return new tag_msg_elem_shake();
        case MSG_ELEM_SYSFACE: return new tag_msg_elem_sysface();
        default: return new tag_msg_elem_text();
    }
}

class ImageTFTest : public buddy_test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        tag_media_centres c;
        c.pOfflinePicSend = &offSend;
        c.pOfflinePicRecv = &offRecv;
        c.pOnlinePicRecv = &onRecv;
        c.pOnlinePicSend = &onSend;
        c.pGroupPicRecv = &groupRecv;
        c.pGroupPicSend = &groupSend;
        c.pTalkSend = &talkSend;
        c.pTalkRecv = &talkRecv;
        c.pOfflineFile = &files;
        tf.SetCentres(c);
        // The log is global and may hold lines from an earlier test.
        // CancelAllStopsEveryCentreInOrder relies on this clear, since it calls CancelAll without
        // one of its own.
        g_calls.clear();
    }
    // A packet from sender to receiver holding one element of each kind given.
    ZRMSG::tagMsgPacket* Packet(uint64_t from, uint64_t to, std::vector<uint32_t> kinds) {
        ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = from;
        p->uReceiverUin = to;
        for (uint32_t k : kinds) p->AddElem(Elem(k));
        return p;
    }

    SendCentre offSend{"OffSend"}, onSend{"OnSend"}, groupSend{"GroupSend"}, talkSend{"TalkSend"};
    RecvCentre offRecv{"OffRecv"}, onRecv{"OnRecv"}, groupRecv{"GroupRecv"}, talkRecv{"TalkRecv"};
    FileCentre files;
    // Declared after the centres it points to, so it is destroyed before them.
    CImageTF tf;
};

TEST_F(ImageTFTest, ReceivedElementsGoToTheirCentre) {
    struct Case {
        uint32_t kind;
        const char* call;  // null: refused, no centre called
        bool result;
    };
    for (Case c : {Case{MSG_ELEM_PIC, "OnRecv.Recv", true}, Case{MSG_ELEM_OFFLINEPIC, "OffRecv.Recv", true},
                   Case{MSG_ELEM_GROUPPIC, "GroupRecv.Recv", true}, Case{MSG_ELEM_TALK, "TalkRecv.Recv", true},
                   Case{MSG_ELEM_FILE, "File.Recv", false}, Case{MSG_ELEM_TEXT, nullptr, false},
                   Case{MSG_ELEM_SHAKE, nullptr, false}}) {
        SCOPED_TRACE(c.kind);
        g_calls.clear();
        ZRMSG::tagMsgPacket* p = Packet(30003, kSelf, {c.kind});
        // The result alone is not enough: file and text both give false, but the file did reach
        // its centre, as the log shows. An EXPECT rather than an ASSERT lets a failing row still
        // release its packet.
        EXPECT_EQ(tf.RecvFile(p, p->arElems[0]), c.result);
        EXPECT_EQ(g_calls, c.call ? Lines{c.call} : Lines{});
        p->UnlockRelease();
    }
    EXPECT_FALSE(tf.RecvFile(nullptr, nullptr));
    EXPECT_FALSE(tf.RefuseRecvFile(nullptr, nullptr));
}

// The side follows from the sender: kSelf means an upload to stop, another sender a download. An
// online picture from kSelf is the exception, with no call made.
TEST_F(ImageTFTest, CancelsGoToTheSideTheElementIsOn) {
    struct Case {
        uint32_t kind;
        uint64_t from, to;
        const char* call;  // null: nothing to stop
    };
    // Too large for 32 bits: cut to that size it would become 2705032711.
    const uint64_t kGroup = 7000000007ull;
    for (Case c : {Case{MSG_ELEM_PIC, 30003, kSelf, "OnRecv.CancelRecv"}, Case{MSG_ELEM_PIC, kSelf, 30003, nullptr},
                   Case{MSG_ELEM_OFFLINEPIC, 30003, kSelf, "OffRecv.CancelRecv"},
                   Case{MSG_ELEM_OFFLINEPIC, kSelf, 30003, "OffSend.CancelSend"},
                   // A group picture: the sender tells the side, whatever the group.
                   Case{MSG_ELEM_GROUPPIC, kSelf, kGroup, "GroupSend.CancelSend"},
                   Case{MSG_ELEM_GROUPPIC, 30003, kGroup, "GroupRecv.CancelRecv"},
                   Case{MSG_ELEM_TALK, 30003, kSelf, "TalkRecv.CancelRecv"},
                   Case{MSG_ELEM_TALK, kSelf, 30003, "TalkSend.CancelSend"},
                   Case{MSG_ELEM_FILE, 30003, kSelf, "File.CancelRecv"},
                   Case{MSG_ELEM_FILE, kSelf, 30003, "File.CancelSend"}}) {
        // Most kinds appear twice, so the sender is needed to tell which row failed.
        SCOPED_TRACE(std::to_string(c.kind) + " from " + std::to_string(c.from));
        g_calls.clear();
        ZRMSG::tagMsgPacket* p = Packet(c.from, c.to, {c.kind});
        // True in each row, even when no centre is called or when the file centre answers false;
        // the result does not tell whether a transfer was stopped.
        EXPECT_TRUE(tf.CancelFileTransfer(p, p->arElems[0]));
        EXPECT_EQ(g_calls, c.call ? Lines{c.call} : Lines{});
        p->UnlockRelease();
    }
    ZRMSG::tagMsgPacket* p = Packet(30003, kSelf, {MSG_ELEM_FILE});
    g_calls.clear();
    // Unlike a cancel, a refusal passes on the file centre's false.
    EXPECT_FALSE(tf.RefuseRecvFile(p, p->arElems[0]));
    EXPECT_EQ(g_calls, Lines{"File.Refuse"});
    p->UnlockRelease();
}

TEST_F(ImageTFTest, ElementsOfAMessageBeingSentAreUploadedFirst) {
    // The calls are listed in element order. A true handled means the message does not go out at
    // once, either because an upload comes first or because only files would be left.
    struct Case {
        std::vector<uint32_t> kinds;
        Lines calls;
        bool handled;
    };
    const std::vector<Case> cases = {
        {{MSG_ELEM_OFFLINEPIC, MSG_ELEM_TALK}, {"OffSend.Send", "TalkSend.Send"}, true},
        {{MSG_ELEM_TEXT, MSG_ELEM_GROUPPIC}, {"GroupSend.Send"}, true},
        // A file's job reports its own result: a message that would carry
        // nothing beside files does not go out...
        {{MSG_ELEM_FILE}, {"File.Send"}, true},
        {{MSG_ELEM_FILE, MSG_ELEM_FILE}, {"File.Send", "File.Send"}, true},
        {{MSG_ELEM_SHAKE, MSG_ELEM_FILE}, {"File.Send"}, true},
        // ...but the text, the face or the picture beside a file go at once,
        {{MSG_ELEM_TEXT, MSG_ELEM_SYSFACE, MSG_ELEM_FILE}, {"File.Send"}, false},
        {{MSG_ELEM_FILE, MSG_ELEM_PIC}, {"File.Send"}, false},
        // or once the picture beside it is uploaded.
        {{MSG_ELEM_FILE, MSG_ELEM_OFFLINEPIC}, {"File.Send", "OffSend.Send"}, true},
        {{MSG_ELEM_PIC, MSG_ELEM_TEXT}, {}, false},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        ZRMSG::tagMsgPacket* p = Packet(kSelf, 30003, c.kinds);
        // Starts false, so a true must have been set by OnSendMsg, while a false may simply have
        // been left alone.
        bool handled = false;
        tf.OnSendMsg(p, handled);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(handled, c.handled);
        p->UnlockRelease();
    }
}

TEST_F(ImageTFTest, CancelAllStopsEveryCentreInOrder) {
    tf.CancelAll();
    // Compared as a whole list, so order counts: talk stops sending before receiving, the reverse
    // of the picture pairs. The file centre is called twice with a null element, giving ten lines
    // from nine centres. The outer parentheses keep the macro from splitting the list at its
    // commas.
    EXPECT_EQ(g_calls, (Lines{"OffRecv.CancelAll", "OffSend.CancelAll", "OnRecv.CancelAll", "OnSend.CancelAll",
                              "GroupRecv.CancelAll", "GroupSend.CancelAll", "TalkSend.CancelAll", "TalkRecv.CancelAll",
                              "File.CancelSendAll", "File.CancelRecvAll"}));
    // Without centres nothing is called and nothing breaks.
    CImageTF bare;
    ZRMSG::tagMsgPacket* p = Packet(30003, kSelf, {MSG_ELEM_OFFLINEPIC});
    g_calls.clear();
    EXPECT_FALSE(bare.RecvFile(p, p->arElems[0]));
    // Cancelling with no centre still succeeds, as there is nothing to stop, while receiving above
    // fails.
    EXPECT_TRUE(bare.CancelFileTransfer(p, p->arElems[0]));
    EXPECT_FALSE(bare.ListWaitingFiles());
    bool handled = false;
    ZRMSG::tagMsgPacket* file = Packet(kSelf, 30003, {MSG_ELEM_FILE});
    bare.OnSendMsg(file, handled);
    // With a file centre the same message gives true; without one it is not held back.
    EXPECT_FALSE(handled);
    file->UnlockRelease();
    bare.CancelAll();
    EXPECT_TRUE(g_calls.empty());
    p->UnlockRelease();
}

// Builds the expected hash from the file itself: GetFileHashName gives a Base48 name, Base48ToGuid
// turns it into bytes, and HexEncodeBufW writes those as upper-case hex. Each step feeds the next,
// hence the ASSERTs.
TEST(HeadPicHash, TheStoredFileMatchesItsUpperCaseHash) {
    testsupport::TempDir dir;
    const std::string path = dir.File("head.bmp");
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // file is hashed.
    std::ofstream(path) << "picture bytes";
    tag_st_stru16 name;
    ASSERT_TRUE(GetFileHashName(path.c_str(), name));
    tag_st_buf digest;
    ASSERT_TRUE(Base48ToGuid(name, digest));
    tag_st_stru16 upper;
    ASSERT_TRUE(HexEncodeBufW(digest, upper));
    const tag_st_stru16 file(path.c_str(), -1);
    EXPECT_TRUE(CheckHeadPicFileHash(file, upper));
    std::string lower = buddy_test::U8(upper);
    // Only the digits A to F change, so the check needs at least one in the hash; the fixed
    // content keeps the hash the same on each run. The cast matters because tolower is undefined
    // for negative char values.
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(CheckHeadPicFileHash(file, tag_st_stru16(lower.c_str(), -1)));
    // A file that cannot be found is a mismatch, even with a well-formed hash.
    EXPECT_FALSE(CheckHeadPicFileHash(tag_st_stru16(dir.File("missing").c_str(), -1), upper));
}

}  // namespace
