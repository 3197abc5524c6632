// The key of msg.db: which mode a header asks for, what the request carries,
// which replies are taken and what lands in the header.
#include "engine/signin/msgdbkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/identity.h"
#include "engine/net/csprocessor.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as no bytes, because the iterator of a failed stream already
// equals the end. A missing msg.db therefore shows up in a test as size 0, not as an error.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The null check keeps pointer arithmetic off a buffer that was never filled.
Bytes AsBytes(const tag_st_buf& b) { return b.pData ? Bytes(b.pData, b.pData + b.dwLen) : Bytes(); }

// Empty input leaves the buffer as constructed, which is how the reply cases of length 0 get a key
// without data.
tag_st_buf Buf(const Bytes& b) {
    tag_st_buf out;
    if (!b.empty()) out.Assign(b.data(), int(b.size()));
    return out;
}

// A header of this build's version with the given key material, then body bytes.
Bytes Header(const char* version, const Bytes& material, size_t bodyBytes = 0) {
    // The layout is 16 bytes of version, one length byte at 16 and key material from 17 to 127, so
    // 111 bytes of material at most. The filler 0x77 is not zero, so a length byte of 0 in a later
    // check was really written.
    Bytes h(128, 0x77);
    std::memcpy(h.data(), version, 16);
    // The length byte keeps the full size even where the copy below is clipped. Material of 112
    // bytes stores 112 here while 111 fit, which builds a header whose field runs past its own
    // end.
    h[16] = uint8_t(material.size());
    if (!material.empty()) std::memcpy(h.data() + 17, material.data(), std::min<size_t>(material.size(), 111));
    h.insert(h.end(), bodyBytes, 0x33);
    return h;
}

// Both strings are exactly 16 characters with the trailing blank, so the copy in Header takes no
// terminator along.
constexpr const char kCurrent[] = "Tivrel ver1.1.1 ";
constexpr const char kOutdated[] = "Tivrel ver1.1.0 ";

// Rising values make a shifted or swapped byte visible in a comparison. They wrap past 0xFF from
// index 192 on, which matters only to the longest case.
Bytes Sealed(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x40 + i);
    return b;
}

// The version byte counts as material: 24 sealed bytes give a stored length of 25.
Bytes Material(uint8_t ver, const Bytes& sealed) {
    Bytes m{ver};
    m.insert(m.end(), sealed.begin(), sealed.end());
    return m;
}

// Records what would go out, and can refuse.
class FakeSender : public IZRCSSender {
public:
    // The attempt is counted before the refusal, so a refused send still shows as 1. The body is
    // encoded inside the call, so the test keeps bytes and does not depend on how long the request
    // lives.
    bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) override {
        ++sent;
        if (refuse) return false;
        CByteBuffer body;
        EXPECT_TRUE(pCodec->Encode(pRq, body));
        lastBody.assign(body.GetData(), body.GetData() + body.GetLength());
        lastCmd = pRq->wCmd;
        sink = pSink;
        return true;
    }
    bool CancelBySink(IZRNetSendSink*) override { return true; }
    bool CancelByUser(tag_pt_cs_rq*) override { return true; }
    bool IsSending(uint16_t, uint32_t, uint32_t, const tag_st_cs_pattern*) override { return false; }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return true; }

    int sent = 0;
    bool refuse = false;
    uint16_t lastCmd = 0;
    Bytes lastBody;
    IZRNetSendSink* sink = nullptr;
};

class MsgDbKeyTest : public ::testing::Test {
protected:
    // The path and the account are set before any key call, since together they decide where
    // msg.db lies. Only the folder is made here: each test starts without the file.
    void SetUp() override {
        SetGlobalPathStr(dir_.path().c_str());
        SetLoginUinStr("10001");
        std::filesystem::create_directories(dir_.File("10001"));
        seal_ = CMsgSealCrypto::GetInstance();
        seal_->SetSender(&sender_);
    }
    // The crypto object is a singleton that outlives the fixture, while the sender is a member of
    // it. Without this reset the singleton would keep a dangling pointer into the next test.
    void TearDown() override { seal_->SetSender(nullptr); }

    std::string MsgDb() const { return dir_.File("10001/msg.db"); }
    // Takes the smaller of the stored length and the bytes that are there, so a length byte of 200
    // in a 128-byte file yields 111 bytes instead of reading past the end.
    Bytes StoredMaterial() {
        Bytes f = ReadFile(MsgDb());
        if (f.size() < 17) return {};
        return Bytes(f.begin() + 17, f.begin() + 17 + std::min<size_t>(f[16], f.size() - 17));
    }

    testsupport::TempDir dir_;
    FakeSender sender_;
    CMsgSealCrypto* seal_ = nullptr;
};

// ---- choosing the mode ----

TEST_F(MsgDbKeyTest, MissingFileIsMadeAndAsksForASeal) {
    tag_st_buf key;
    ASSERT_EQ(seal_->GetMsgDbKeyMaterial(key), kMsgKeySeal);
    EXPECT_EQ(key.dwLen, kMsgDbKeyLen);
    Bytes f = ReadFile(MsgDb());
    ASSERT_EQ(f.size(), 128u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 16), kCurrent);
    // Marked as not sealed yet, never the plain key.
    EXPECT_EQ(f[16], 0);
    // A search that returns the end means the key occurs nowhere in the file.
    EXPECT_EQ(std::search(f.begin(), f.end(), key.pData, key.pData + key.dwLen), f.end());
    // Two new files get two different keys.
    std::filesystem::remove(MsgDb());
    tag_st_buf other;
    ASSERT_EQ(seal_->GetMsgDbKeyMaterial(other), kMsgKeySeal);
    EXPECT_FALSE(other == key);
}

struct HeaderCase {
    const char* name;
    const char* version;
    Bytes material;
    size_t bodyBytes;  // database pages behind the header
    int mode;
};
// Lets a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }


class MsgDbHeaderTest : public MsgDbKeyTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(MsgDbHeaderTest, PicksTheMode) {
    const HeaderCase& c = GetParam();
    WriteFile(MsgDb(), Header(c.version, c.material, c.bodyBytes));
    tag_st_buf out;
    ASSERT_EQ(seal_->GetMsgDbKeyMaterial(out), c.mode);
    Bytes f = ReadFile(MsgDb());
    if (c.mode == kMsgKeyUnseal) {
        // Sent as stored; the file is left alone.
        EXPECT_EQ(AsBytes(out), c.material);
        // With 4096 body bytes this is 4224, so neither the header nor the pages behind it were
        // cut.
        EXPECT_EQ(f.size(), 128 + c.bodyBytes);
    } else {
        // Made anew: nothing of the old file is left.
        EXPECT_EQ(out.dwLen, kMsgDbKeyLen);
        EXPECT_EQ(f.size(), 128u);
        EXPECT_EQ(f[16], 0);
    }
}

// With a current version and a body behind the header, a stored length from 2 to 111 unseals. The
// edges are 1 + 1 = 2 and 1 + 110 = 111; a length of 0, 1 or 112 leads to a new key. The outdated
// case differs from the first in its version alone.
const HeaderCase kHeaderCases[] = {
    {"Sealed", kCurrent, Material(1, Sealed(24)), 4096, kMsgKeyUnseal},
    {"SealedLongest", kCurrent, Material(7, Sealed(110)), 4096, kMsgKeyUnseal},
    {"SealedShortest", kCurrent, Material(1, Sealed(1)), 4096, kMsgKeyUnseal},
    {"Outdated", kOutdated, Material(1, Sealed(24)), 4096, kMsgKeySeal},
    // A first seal cut short: a bare header, whatever its key field holds.
    {"BareHeaderMarked", kCurrent, {}, 0, kMsgKeySeal},
    {"BareHeaderRandom", kCurrent, Material(0x9C, Sealed(40)), 0, kMsgKeySeal},
    {"BareHeaderFieldPastItsEnd", kCurrent, Material(0x9C, Sealed(199)), 0, kMsgKeySeal},
    // Key fields no seal can leave.
    {"EmptyKeyField", kCurrent, {}, 4096, kMsgKeySeal},
    {"VersionByteOnly", kCurrent, Bytes{1}, 4096, kMsgKeySeal},
    {"LongerThanTheHeader", kCurrent, Material(1, Sealed(111)), 4096, kMsgKeySeal},
};

INSTANTIATE_TEST_SUITE_P(Headers, MsgDbHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

TEST_F(MsgDbKeyTest, TruncatedHeaderIsMadeAnew) {
    // Stops right after the version, so there is not even a length byte to read.
    WriteFile(MsgDb(), Bytes(kCurrent, kCurrent + 16));
    tag_st_buf out;
    EXPECT_EQ(seal_->GetMsgDbKeyMaterial(out), kMsgKeySeal);
    EXPECT_EQ(ReadFile(MsgDb()).size(), 128u);
}

TEST_F(MsgDbKeyTest, NoAccountFolderGivesNoKey) {
    // A file stands where the account's folder would be.
    std::filesystem::remove_all(dir_.File("10001"));
    // The folder has to be removed first, or this path could not be opened as a file.
    WriteFile(dir_.File("10001"), Bytes{1, 2, 3});
    tag_st_buf out;
    EXPECT_EQ(seal_->GetMsgDbKeyMaterial(out), kMsgKeyFail);
    EXPECT_FALSE(seal_->CodeDB(10001));
    // CodeDB gives up before it reaches the sender when there is no key to send.
    EXPECT_EQ(sender_.sent, 0);
}

// ---- the request ----

TEST_F(MsgDbKeyTest, SealRequestCarriesTheNewKey) {
    ASSERT_TRUE(seal_->CodeDB(10001));
    EXPECT_EQ(sender_.lastCmd, 300);
    // The crypto object names itself as the sink, so it is the one to receive the reply and pass
    // it on.
    EXPECT_EQ(sender_.sink, seal_);
    ASSERT_EQ(sender_.lastBody.size(), 4u + 16u);
    // The third byte is the key version, 0 for a key not sealed yet, and the fourth is the key
    // length. The 16 key bytes are new on each run, so only their number is checked.
    EXPECT_EQ(Bytes(sender_.lastBody.begin(), sender_.lastBody.begin() + 4), (Bytes{1, 1, 0, 16}));
}

TEST_F(MsgDbKeyTest, UnsealRequestCarriesTheStoredBytes) {
    const Bytes sealed = Sealed(24);
    WriteFile(MsgDb(), Header(kCurrent, Material(5, sealed), 4096));
    ASSERT_TRUE(seal_->CodeDB(10001));
    // The stored length is 25, but the request splits it: version 5 goes in its own byte and 24
    // counts the sealed bytes alone.
    Bytes expected{2, 1, 5, 24};
    expected.insert(expected.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(sender_.lastBody, expected);
}

TEST_F(MsgDbKeyTest, RefusedSendReportsFalse) {
    sender_.refuse = true;
    EXPECT_FALSE(seal_->CodeDB(10001));
    EXPECT_EQ(sender_.sent, 1);
}

// ---- the reply ----

struct ReplyCase {
    const char* name;
    uint8_t rqType;
    size_t rqKeyLen;
    uint8_t rsType;
    uint8_t rsResult;
    size_t rsKeyLen;
    EMsgKeyReply expected;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }


class MsgDbReplyTest : public MsgDbKeyTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MsgDbReplyTest, ChecksEveryLength) {
    const ReplyCase& c = GetParam();
    // A bare header gives a seal reply something to write into, and the snapshot proves that
    // failing replies change no byte.
    WriteFile(MsgDb(), Header(kCurrent, {}, 0));
    const Bytes before = ReadFile(MsgDb());
    tag_pt_msgcrptyo_rq rq;
    rq.cType = c.rqType;
    rq.bufKey = Buf(Sealed(c.rqKeyLen));
    tag_pt_msgcrptyo_rs rs;
    rs.cType = c.rsType;
    rs.cResult = c.rsResult;
    rs.cKeyVer = 3;
    // The fill differs from the rising request bytes, so a key taken from the wrong side would be
    // noticed.
    rs.bufKey = Buf(Bytes(c.rsKeyLen, 0xC5));
    tag_st_buf key;
    ASSERT_EQ(CMsgSealCrypto::ApplyReply(rq, rs, key), c.expected);
    if (c.expected != EMsgKeyReply::kOk) {
        EXPECT_TRUE(key.IsEmpty());
        EXPECT_EQ(ReadFile(MsgDb()), before);
        return;
    }
    ASSERT_EQ(key.dwLen, kMsgDbKeyLen);
    if (c.rqType == kMsgKeySeal) {
        // The plain key is the request's; the header holds version and sealed bytes.
        EXPECT_EQ(AsBytes(key), Sealed(16));
        Bytes material{3};
        material.insert(material.end(), c.rsKeyLen, 0xC5);
        EXPECT_EQ(StoredMaterial(), material);
        EXPECT_EQ(ReadFile(MsgDb()).size(), 128u);
    } else {
        // For an unseal the plain key is what the reply brings, and the header already holds the
        // sealed form, so it must not be written.
        EXPECT_EQ(AsBytes(key), Bytes(16, 0xC5));
        EXPECT_EQ(ReadFile(MsgDb()), before);
    }
}

// A seal reply may bring 1 to 110 bytes, since the version byte takes one of the 111 places; 111
// would need 112. An unseal reply must bring exactly 16. In "OtherMode" the length would suit an
// unseal, so the mismatch of types decides. "Refused" has an empty key as "SealedEmpty" has, but
// its result code is looked at first.
const ReplyCase kReplyCases[] = {
    {"Sealed", 1, 16, 1, 0, 24, EMsgKeyReply::kOk},
    {"SealedOneByte", 1, 16, 1, 0, 1, EMsgKeyReply::kOk},
    {"SealedFillsTheHeader", 1, 16, 1, 0, 110, EMsgKeyReply::kOk},
    {"SealedTooLong", 1, 16, 1, 0, 111, EMsgKeyReply::kBroken},
    {"SealedMuchTooLong", 1, 16, 1, 0, 255, EMsgKeyReply::kBroken},
    {"SealedEmpty", 1, 16, 1, 0, 0, EMsgKeyReply::kBroken},
    {"SealOfAShortKey", 1, 15, 1, 0, 24, EMsgKeyReply::kBroken},
    {"Unsealed", 2, 24, 2, 0, 16, EMsgKeyReply::kOk},
    {"UnsealedShort", 2, 24, 2, 0, 15, EMsgKeyReply::kBroken},
    {"UnsealedLong", 2, 24, 2, 0, 17, EMsgKeyReply::kBroken},
    {"UnsealedEmpty", 2, 24, 2, 0, 0, EMsgKeyReply::kBroken},
    {"OtherMode", 1, 16, 2, 0, 16, EMsgKeyReply::kBroken},
    {"Refused", 1, 16, 1, 2, 0, EMsgKeyReply::kRefused},
    {"UnknownMode", 3, 16, 3, 0, 16, EMsgKeyReply::kBroken},
};

INSTANTIATE_TEST_SUITE_P(Replies, MsgDbReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

TEST_F(MsgDbKeyTest, HeaderThatCannotBeWrittenFails) {
    // msg.db went away between the request and the reply.
    tag_pt_msgcrptyo_rq rq;
    // The lengths match the plain "Sealed" case, so the missing file is what makes this one fail.
    rq.cType = kMsgKeySeal;
    rq.bufKey = Buf(Sealed(16));
    tag_pt_msgcrptyo_rs rs;
    rs.cType = kMsgKeySeal;
    rs.bufKey = Buf(Sealed(24));
    tag_st_buf key;
    EXPECT_EQ(CMsgSealCrypto::ApplyReply(rq, rs, key), EMsgKeyReply::kHeaderWriteFail);
    // The request does hold the plain key, yet it is withheld: a database opened with it could not
    // be unlocked later, as its sealed form was not stored.
    EXPECT_TRUE(key.IsEmpty());
}

// ---- forwarding to the owner ----

class CountingOwner : public IZRNetSendSink {
public:
    int OnReply(tag_pt_cs_rs*, tag_pt_cs_rq*) override { return ++replies; }
    int OnTimeOut(tag_pt_cs_rq*) override { return ++timeouts; }
    int replies = 0, timeouts = 0;
};

TEST_F(MsgDbKeyTest, OutcomesReachTheOwner) {
    CountingOwner owner;
    seal_->SetOwner(&owner);
    tag_pt_msgcrptyo_rq rq;
    tag_pt_msgcrptyo_rs rs;
    seal_->OnReply(&rs, &rq);
    seal_->OnTimeOut(&rq);
    EXPECT_EQ(owner.replies, 1);
    EXPECT_EQ(owner.timeouts, 1);
    // The owner lives on this test's stack and must be detached before it goes. The reply after
    // this also shows that a missing owner is tolerated.
    seal_->SetOwner(nullptr);
    seal_->OnReply(&rs, &rq);
    EXPECT_EQ(owner.replies, 1);
}

}  // namespace
