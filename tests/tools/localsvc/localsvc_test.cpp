// The loopback service's side of the frame, and the program itself driven
// over raw sockets and its control lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "tests/support/localsvc_process.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/svcpacket.h"

namespace {

using localsvc::Bytes;

// ---- client packets ----

struct ParseCase {
    const char* name;
    Bytes packet;
    // When false, the parser must return nothing and the fields below are not compared.
    bool ok;
    bool ext;
    uint16_t cmd;
    uint16_t seq;
    uint32_t uin;
    Bytes body;
};
// Lets GoogleTest print the case by name instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ClientPacketParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ClientPacketParse, TakesTheHeaderApart) {
    const ParseCase& c = GetParam();
    auto cp = localsvc::ParseClientPacket(c.packet.data(), c.packet.size());
    ASSERT_EQ(cp.has_value(), c.ok);
    // A refused packet leaves the optional empty, so it must not be dereferenced below.
    if (!c.ok) return;
    EXPECT_EQ(cp->ext, c.ext);
    EXPECT_EQ(cp->cmd, c.cmd);
    EXPECT_EQ(cp->seq, c.seq);
    EXPECT_EQ(cp->uin, c.uin);
    EXPECT_EQ(cp->body, c.body);
}

// Written out by hand from the frame's field table.
const Bytes kShort = {0x02, 0x0E, 0x0B, 0x08, 0x02, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 0x03};
// Up to the account number the layout is that of kShort: marker, two bytes, command, sequence,
// then 0x2711 = 10001 at offset 7. Fifteen more header bytes follow, so the body starts at offset
// 26 instead of 11.
const Bytes kExt = {0x02, 38,   81,   0x7E, 0x01, 0x00, 0x09, 0x00, 0x00, 0x27, 0x11, 0x03, 0x00, 0x00,
                    0x00, 0x01, 0x15, 0x0A, 0x00, 0x00, 0x65, 0xDB, 0x00, 0x00, 0x00, 0x07, 9,    8,    0x03};

// The last case keeps both markers and is refused for its length alone: six bytes cannot hold the
// 11-byte short header and an end marker.
INSTANTIATE_TEST_SUITE_P(
    Svc, ClientPacketParse,
    ::testing::Values(ParseCase{"ShortHeader", kShort, true, false, 0x0802, 0x1234, 0, {1, 2, 3, 4, 5}},
                      ParseCase{"ExtendedHeader", kExt, true, true, 0x7E01, 9, 10001, {9, 8}},
                      ParseCase{"NoEndMarker", Bytes(kShort.begin(), kShort.end() - 1), false, false, 0, 0, 0, {}},
                      ParseCase{"NoStartMarker", Bytes(kShort.begin() + 1, kShort.end()), false, false, 0, 0, 0, {}},
                      ParseCase{"ShorterThanAHeader", {0x02, 0x0E, 0x0B, 0x08, 0x02, 0x03}, false, false, 0, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- server packets ----

TEST(ServerPacket, ShortAndLongFormsAsTheClientReadsThem) {
    localsvc::ServerPacket sp;
    sp.cmd = 0x7E01;
    sp.seq = 0x0102;
    sp.body = {0xAA, 0xBB};
    // The prefix counts itself: 2 prefix bytes, 7 of header, 2 of body and the end marker make 12,
    // or 0x000C.
    EXPECT_EQ(localsvc::BuildServerPacket(sp, true),
              (Bytes{0x00, 0x0C, 0x02, 0x00, 0x00, 0x7E, 0x01, 0x01, 0x02, 0xAA, 0xBB, 0x03}));
    // Command, sequence and body stay as set above. The long form adds the account number, the
    // flags and one more byte after the sequence, which makes a 14-byte header.
    sp.longForm = true;
    sp.uin = 10001;
    sp.flags = 0x0005;
    EXPECT_EQ(localsvc::BuildServerPacket(sp, false),
              (Bytes{0x02, 0x00, 0x00, 0x7E, 0x01, 0x01, 0x02, 0x00, 0x00, 0x27, 0x11, 0x00, 0x05, 0x00, 0xAA, 0xBB, 0x03}));
}

// ---- compressed bodies ----

Bytes Sample() {
    Bytes b;
    // The phrase is 12 characters long, so the index never reaches the terminating zero. The
    // repetition gives deflate something to shrink.
    for (int i = 0; i < 5000; ++i) b.push_back(uint8_t("compress me "[i % 12]));
    return b;
}

TEST(Compression, GzipIsOneMemberWithItsTrailer) {
    Bytes plain = Sample();
    Bytes z = localsvc::Compress(plain, localsvc::Zip::kGzip);
    // A gzip member has at least a 10-byte header and an 8-byte trailer. Checking this first also
    // makes the indexing below valid.
    ASSERT_GT(z.size(), 18u);
    EXPECT_EQ(z[0], 0x1F);
    EXPECT_EQ(z[1], 0x8B);
    EXPECT_EQ(z[2], 8);
    // The 16 spare bytes let output that is too long show up as a difference in size.
    Bytes out(plain.size() + 16);
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and check the CRC and length
    // in its trailer, so Z_STREAM_END below vouches for those as well.
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = z.data();
    zs.avail_in = uInt(z.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Input left over would mean that something follows the single member.
    EXPECT_EQ(zs.avail_in, 0u);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, plain);
}

uint32_t Le32(const Bytes& b, size_t at) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int. The caller must make sure that at + 3 is inside the buffer.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

struct PkCase {
    const char* name;
    localsvc::Zip zip;
    // The number in the entry's header: 8 for deflate, 0 for stored.
    uint16_t method;
};
void PrintTo(const PkCase& c, std::ostream* os) { *os << c.name; }

class PkzipEntry : public ::testing::TestWithParam<PkCase> {};

TEST_P(PkzipEntry, LocalHeaderDescribesTheData) {
    Bytes plain = Sample();
    Bytes z = localsvc::Compress(plain, GetParam().zip);
    // 30 bytes is the fixed part of a local header, and the fields read below lie inside it.
    ASSERT_GE(z.size(), 30u);
    EXPECT_EQ(Bytes(z.begin(), z.begin() + 4), (Bytes{'P', 'K', 3, 4}));
    // Bit 3 would move the CRC and the sizes behind the data. With it clear, the header fields
    // themselves must hold them.
    EXPECT_EQ(Le16(z, 6) & 8, 0) << "no data descriptor";
    EXPECT_EQ(Le16(z, 8), GetParam().method);
    EXPECT_EQ(Le32(z, 14), Crc32(0, plain.data(), int(plain.size())));
    EXPECT_EQ(Le32(z, 22), plain.size());
    // The name and the extra field, whose lengths stand at 26 and 28, lie between the fixed part
    // and the data.
    size_t data = 30 + Le16(z, 26) + Le16(z, 28);
    // The compressed size reaches exactly to the end of the buffer, so no central directory
    // follows the entry.
    EXPECT_EQ(Le32(z, 18), z.size() - data);
    Bytes out(plain.size());
    if (GetParam().method == 0) {
        out.assign(z.begin() + ptrdiff_t(data), z.end());
    } else {
        z_stream zs{};
        // Negative window bits mean raw deflate without a wrapper. zlib checks no checksum here,
        // which is why the CRC is compared separately above.
        ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
        zs.next_in = z.data() + data;
        zs.avail_in = uInt(z.size() - data);
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        inflateEnd(&zs);
    }
    // Inflated output that came out short would leave zero bytes at the end, and the sample
    // contains none, so this catches it too.
    EXPECT_EQ(out, plain);
}

INSTANTIATE_TEST_SUITE_P(Svc, PkzipEntry,
                         ::testing::Values(PkCase{"Deflate", localsvc::Zip::kPkzip, 8},
                                           PkCase{"Stored", localsvc::Zip::kPkzipStored, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BodyCipher, RoundTripsAndRejectsOtherKeys) {
    Bytes key(16, 0x11), other(16, 0x22);
    // The lengths lie around the 8-byte block: empty, less than a block, exactly one, and several
    // with a remainder.
    for (size_t n : {0u, 1u, 7u, 8u, 100u}) {
        Bytes plain(n, 0x5A);
        Bytes c = localsvc::Encipher(plain, key);
        EXPECT_EQ(c.size() % 8, 0u);
        auto back = localsvc::Decipher(c, key);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, plain);
        // Another key must give no result at all rather than garbled bytes, so callers can tell a
        // key mismatch from the return value.
        EXPECT_FALSE(localsvc::Decipher(c, other).has_value()) << n;
    }
}

// ---- the program ----

int ConnectTcp(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads exactly n bytes (real-time bound, for a misbehaving child only).
std::optional<Bytes> ReadN(int fd, size_t n) {
    Bytes out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // Zero is a timeout and a negative value an error. The 20 seconds apply to each wait, not
        // to the whole read.
        if (::poll(&p, 1, 20000) != 1) return std::nullopt;
        uint8_t buf[4096];
        // Asking for no more than is still needed leaves the bytes of a following packet in the
        // socket.
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        // Zero means the peer closed the connection, so a partial read is dropped and reported as
        // no value.
        if (r <= 0) return std::nullopt;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

Bytes WithPrefix(const Bytes& p) {
    // The length is high byte first and includes its own two bytes: an echo with an empty body is
    // 12 bytes long and gets 00 0E.
    Bytes b = {uint8_t((p.size() + 2) >> 8), uint8_t(p.size() + 2)};
    b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A plain echo request with the short header.
Bytes EchoShort(uint16_t seq, const Bytes& body) {
    Bytes p = {0x02, 0x0E, 0x0B, uint8_t(localsvc::kCmdEcho >> 8), uint8_t(localsvc::kCmdEcho), uint8_t(seq >> 8),
               uint8_t(seq), 0, 0, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(0x03);
    return WithPrefix(p);
}

Bytes ShortReply(uint16_t seq, const Bytes& body) {
    // The expected reply comes from the service's own builder, whose layout the ServerPacket test
    // pins with bytes written out by hand.
    localsvc::ServerPacket sp;
    sp.cmd = localsvc::kCmdEcho;
    sp.seq = seq;
    sp.body = body;
    return localsvc::BuildServerPacket(sp, true);
}

TEST(LocalSvcProgram, ReadyLineAndControlAnswers) {
    testsupport::LocalSvcProcess svc;
    ASSERT_TRUE(svc.Start());
    EXPECT_NE(svc.CsTcpPort(), 0);
    EXPECT_NE(svc.CsUdpPort(), 0);
    EXPECT_EQ(svc.Command("ping"), "ok");
    EXPECT_EQ(svc.Command("cs fault bogus"), "err fault");
    EXPECT_EQ(svc.Command("cs key 0011"), "err key");
    EXPECT_EQ(svc.Command("nosuch thing"), "err unknown module");
    EXPECT_EQ(svc.Command("cs push 0x81 00"), "err no session");
    EXPECT_EQ(svc.Command("cs conns"), "ok 0");
    svc.Stop();
    EXPECT_FALSE(svc.IsRunning());
}

TEST(LocalSvcProgram, FixedPortsFromTheCommandLine) {
    // Free ports found by a first run, then asked for by a second.
    uint16_t tcp, udp;
    {
        // The inner block ends the first run before the second one asks for the same ports.
        testsupport::LocalSvcProcess probe;
        ASSERT_TRUE(probe.Start());
        tcp = probe.CsTcpPort();
        udp = probe.CsUdpPort();
    }
    testsupport::LocalSvcProcess svc({"--cs-tcp=" + std::to_string(tcp), "--cs-udp=" + std::to_string(udp)});
    ASSERT_TRUE(svc.Start());
    EXPECT_EQ(svc.CsTcpPort(), tcp);
    EXPECT_EQ(svc.CsUdpPort(), udp);
}

// Stream framing on the service side: a request split across writes, and two
// requests in one write, each answered in order.
TEST(LocalSvcProgram, FramesTheTcpStream) {
    testsupport::LocalSvcProcess svc;
    ASSERT_TRUE(svc.Start());
    int s = ConnectTcp(svc.CsTcpPort());
    ASSERT_GE(s, 0);
    Bytes a = EchoShort(1, {1, 2, 3}), b = EchoShort(2, {4}), c = EchoShort(3, {});
    // One byte is half of the length prefix, so the service cannot know the packet's size yet and
    // must not count a request.
    ASSERT_EQ(::send(s, a.data(), 1, 0), 1);
    ASSERT_EQ(svc.Count("cs received"), 0);
    ASSERT_EQ(::send(s, a.data() + 1, a.size() - 1, 0), ssize_t(a.size() - 1));
    Bytes bc = b;
    bc.insert(bc.end(), c.begin(), c.end());
    ASSERT_EQ(::send(s, bc.data(), bc.size(), 0), ssize_t(bc.size()));
    Bytes want = ShortReply(1, {1, 2, 3});
    for (const Bytes& r : {ShortReply(2, {4}), ShortReply(3, {})}) want.insert(want.end(), r.begin(), r.end());
    // One read for all three replies checks their order and contents together, however TCP splits
    // them up.
    auto got = ReadN(s, want.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    EXPECT_EQ(svc.Command("cs received"), "ok 3 0x7e01:0x1 0x7e01:0x2 0x7e01:0x3");
    ::close(s);
}

TEST(LocalSvcProgram, AnswersDatagramsWithoutPrefix) {
    testsupport::LocalSvcProcess svc;
    ASSERT_TRUE(svc.Start());
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(svc.CsUdpPort());
    Bytes req = EchoShort(9, {7, 7});
    // A datagram marks its own end, so the two prefix bytes are skipped here and in the expected
    // reply.
    ASSERT_EQ(::sendto(s, req.data() + 2, req.size() - 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(req.size() - 2));
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    uint8_t buf[2048];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    Bytes want = ShortReply(9, {7, 7});
    // A failed recv gives -1. Clamping it to 0 keeps the range valid and turns the failure into an
    // ordinary mismatch.
    EXPECT_EQ(Bytes(buf, buf + std::max<ssize_t>(n, 0)), Bytes(want.begin() + 2, want.end()));
    ::close(s);
}

TEST(LocalSvcProgram, StaysSilentThenClosesOnRequest) {
    testsupport::LocalSvcProcess svc({"--cs-fault=silent"});
    ASSERT_TRUE(svc.Start());
    int s = ConnectTcp(svc.CsTcpPort());
    Bytes a = EchoShort(1, {1});
    ASSERT_EQ(::send(s, a.data(), a.size(), 0), ssize_t(a.size()));
    // The request is recorded, and nothing is answered.
    for (int i = 0; i < 1000 && svc.Count("cs received") < 1; ++i) usleep(1000);
    EXPECT_EQ(svc.Count("cs received"), 1);
    pollfd p{s, POLLIN, 0};
    // The request is already recorded at this point, so a poll that does not wait is enough to
    // look for a reply.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // The number limits the fault to one command. It is decimal here, while the control line tests
    // pass it in hex.
    ASSERT_TRUE(svc.Ok("cs fault close " + std::to_string(localsvc::kCmdEcho)));
    ASSERT_EQ(::send(s, a.data(), a.size(), 0), ssize_t(a.size()));
    // Asking for a single byte is enough, since even the start of a reply would give a value.
    EXPECT_FALSE(ReadN(s, 1).has_value());  // closed without a reply
    ::close(s);
}

}  // namespace
