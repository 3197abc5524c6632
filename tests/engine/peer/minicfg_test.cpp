// Session configuration and the bit operations.
#include "engine/peer/minicfg.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace {

TEST(MiniCfg, FreshConfigurationValues) {
    CZRMiniLongCnnConfig cfg;
    // The out variables start at 7, so a 0 read back below shows that the getter wrote it.
    uint64_t u = 7;
    uint32_t d = 7;
    uint16_t w = 7;
    uint8_t b = 7;
    CByteBuffer buf;
    // Getters that fail for 0 or empty.
    EXPECT_FALSE(cfg.GetPeerUin(&u));
    EXPECT_FALSE(cfg.GetOwnUin(&u));
    EXPECT_FALSE(cfg.GetSID(&d));
    EXPECT_FALSE(cfg.GetChannelType(&d));
    EXPECT_FALSE(cfg.GetOwnIP(&d));
    EXPECT_FALSE(cfg.GetOwnCapBlob(&buf));
    EXPECT_FALSE(cfg.GetPeerCapBlob(&buf));
    // Plain getters.
    EXPECT_TRUE(cfg.GetSessionType(&w));
    EXPECT_EQ(w, 0);
    EXPECT_TRUE(cfg.GetPeerMarkB(&b));
    EXPECT_EQ(b, 0);
    // An empty room key is a success with length 0, whereas the empty capability blobs above make
    // their getters fail.
    EXPECT_TRUE(cfg.GetRoomKey(&buf));
    EXPECT_EQ(buf.GetLength(), 0u);
    EXPECT_EQ(cfg.IsActive(), 1);
    // Bits 0 and 1 of the own capabilities.
    EXPECT_EQ(cfg.GetOwnCaps(1), 3u);
    EXPECT_EQ(cfg.GetOwnCaps(2), 0u);
    // A null out pointer fails every getter.
    EXPECT_FALSE(cfg.GetSessionType(nullptr));
    EXPECT_FALSE(cfg.GetPeerMarkB(nullptr));
    EXPECT_FALSE(cfg.GetRoomKey(nullptr));
    EXPECT_FALSE(cfg.GetClientTag(nullptr));
}

TEST(MiniCfg, StoredValuesComeBack) {
    CZRMiniLongCnnConfig cfg;
    cfg.SetPeerUin(42);
    cfg.SetOwnUin(43);
    cfg.SetSID(9);
    cfg.SetChannelType(MINI_CHN_RELAY_TCP);
    cfg.SetOwnIP(0x0100007F);
    CByteBuffer blob;
    blob.Assign("caps", 4);
    cfg.SetOwnCapBlob(blob);
    cfg.SetPeerCapBlob(blob);
    uint64_t u = 0;
    uint32_t d = 0;
    CByteBuffer out;
    EXPECT_TRUE(cfg.GetPeerUin(&u));
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(cfg.GetOwnUin(&u));
    EXPECT_EQ(u, 43u);
    EXPECT_TRUE(cfg.GetSID(&d));
    EXPECT_EQ(d, 9u);
    EXPECT_TRUE(cfg.GetChannelType(&d));
    // Written as a number on purpose of the check: it pins the value of MINI_CHN_RELAY_TCP, not
    // just the round trip.
    EXPECT_EQ(d, 8u);
    EXPECT_TRUE(cfg.GetOwnIP(&d));
    EXPECT_EQ(d, 0x0100007Fu);
    EXPECT_TRUE(cfg.GetPeerCapBlob(&out));
    EXPECT_EQ(out.Compare("caps", 4), 0);
}

TEST(MiniCfg, PeerCapabilityBits) {
    testsupport::LogCapture log;
    CZRMiniLongCnnConfig cfg;
    // The first word holds bits 0 to 31 and the second bits 32 to 63: 0x2 is bit 1, and the top
    // bit of the second word is 32 + 31 = 63.
    cfg.SetPeerCaps(0x2, 0x80000000u);
    EXPECT_FALSE(cfg.TestPeerCap(0));
    EXPECT_TRUE(cfg.TestPeerCap(1));
    EXPECT_TRUE(cfg.TestPeerCap(63));
    EXPECT_FALSE(cfg.TestPeerCap(62));
    // Bit 64 fails quietly.
    EXPECT_FALSE(cfg.TestPeerCap(64));
    // Unlike TestBit64, which logs a line for a number above 63, this check leaves the log empty.
    EXPECT_TRUE(log.Lines().empty());
}

TEST(MiniCfg, RelayTableIsReplacedWhole) {
    CZRMiniLongCnnConfig cfg;
    uint32_t ips[] = {1, 2, 3};
    uint16_t ports[] = {10, 20, 30};
    uint8_t kinds[] = {1, 2, 1};
    ASSERT_TRUE(cfg.SetRelayTable(3, ips, ports, kinds));
    ASSERT_EQ(cfg.GetRelayTable().size(), 3u);
    // The pointers are moved on by two, so the single new entry is the old third one: 3, 30, 1. A
    // size of 1 afterwards shows that nothing was appended or kept.
    ASSERT_TRUE(cfg.SetRelayTable(1, ips + 2, ports + 2, kinds + 2));
    auto t = cfg.GetRelayTable();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].dwIP, 3u);
    EXPECT_EQ(t[0].wPort, 30);
    EXPECT_EQ(t[0].cKind, 1);
    // With a count of 0 the arrays are not needed, and the call empties the table; with a count of
    // 2 a null address array is refused.
    ASSERT_TRUE(cfg.SetRelayTable(0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(cfg.GetRelayTable().empty());
    EXPECT_FALSE(cfg.SetRelayTable(2, nullptr, ports, kinds));
}

TEST(BitManip, Bitmap64NumberingAndLimit) {
    testsupport::LogCapture log;
    uint8_t map[8] = {};
    SetBit64(0, map);
    SetBit64(9, map);
    SetBit64(63, map);
    // Bit n sits in byte n / 8 under the mask 1 << (n % 8): 9 gives byte 1 and 0x02, 63 gives byte
    // 7 and 0x80.
    EXPECT_EQ(map[0], 0x01);
    EXPECT_EQ(map[1], 0x02);
    EXPECT_EQ(map[7], 0x80);
    EXPECT_TRUE(TestBit64(9, map));
    ClearBit64(9, map);
    EXPECT_FALSE(TestBit64(9, map));
    // Nothing is logged up to here, so the three lines expected below belong to the three
    // out-of-range calls.
    EXPECT_TRUE(log.Lines().empty());

    SetBit64(64, map);
    ClearBit64(70, map);
    // Bit 0 is still set, so a 64 that wrapped round to 0 would come back true.
    EXPECT_FALSE(TestBit64(64, map));
    EXPECT_EQ(map[0], 0x01);
    EXPECT_EQ(map[7], 0x80);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].module, "MiniLongCnn:BitManip");
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, "INT64位图仅接受0~63号位，超出将不予受理");
    EXPECT_EQ(lines[1].text, "INT64位图仅接受0~63号位，超出将不予受理");
    EXPECT_EQ(lines[2].text, "INT64位图仅接受0~63号位，超出将返回false");
}

TEST(BitManip, BufferBitsStayInsideTheBuffer) {
    testsupport::LogCapture log;
    CByteBuffer buf;
    buf.Alloc(2);
    // Cleared by hand, since the exact compare with 0x80 below needs the other bits of the byte to
    // be 0.
    buf.GetData()[0] = buf.GetData()[1] = 0;
    EXPECT_TRUE(SetBitBuf(15, buf));
    EXPECT_EQ(buf.GetData()[1], 0x80);
    EXPECT_TRUE(TestBitBuf(15, buf));
    EXPECT_FALSE(TestBitBuf(14, buf));
    // Two bytes hold bits 0 to 15, so 16 is the first number outside.
    EXPECT_FALSE(SetBitBuf(16, buf));
    EXPECT_FALSE(TestBitBuf(16, buf));
    EXPECT_TRUE(log.Contains("MiniLongCnn:BitManip", "请求设置的位超出缓冲区大小，不予受理"));
    EXPECT_TRUE(log.Contains("MiniLongCnn:BitManip", "请求检查的位超出缓冲区大小，直接返回false"));
    CByteBuffer empty;
    // An empty buffer has no bits at all, so even number 0 is out of range.
    EXPECT_FALSE(TestBitBuf(0, empty));
}

}  // namespace
