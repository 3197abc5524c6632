#include "engine/net/cspacket.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/tea.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kSessionKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOwnKey[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                             0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const uint8_t kReplyKey[16] = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
                               0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};
const uint8_t kOtherKey[16] = {0xFF};

Bytes Of(const CByteBuffer& b) { return b.GetLength() ? Bytes(b.GetData(), b.GetData() + b.GetLength()) : Bytes{}; }
Bytes Of(const tag_st_buf& b) { return b.dwLen ? Bytes(b.pData, b.pData + b.dwLen) : Bytes{}; }

tag_st_buf Key(const uint8_t* k, uint32_t n = 16) {
    tag_st_buf b;
    b.Assign(k, int(n));
    return b;
}

Bytes Seal(const Bytes& plain, const uint8_t key[16]) {
    Bytes out(TEAPaddedLen(uint32_t(plain.size())));
    uint32_t n = 0;
    TEAEncrypt(plain.data(), uint32_t(plain.size()), key, out.data(), n);
    out.resize(n);
    return out;
}

Bytes Open(const Bytes& sealed, const uint8_t key[16]) {
    Bytes out(sealed.size());
    uint32_t n = uint32_t(out.size());
    if (!TEADecrypt(sealed.data(), uint32_t(sealed.size()), key, out.data(), n)) return {};
    out.resize(n);
    return out;
}

void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}
void Put16LE(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32LE(Bytes& b, uint32_t v) {
    Put16LE(b, uint16_t(v));
    Put16LE(b, uint16_t(v >> 16));
}
Bytes Cut(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Server packets as the codec sees them (length prefix removed).
Bytes LongForm(uint16_t cmd, uint16_t seq, uint32_t uin, uint16_t flags, const Bytes& body) {
    Bytes p{0x02, 0x11, 0x22};
    Put16(p, cmd);
    Put16(p, seq);
    Put32(p, uin);
    Put16(p, flags);
    p.push_back(0x44);
    p = Cat(p, body);
    p.push_back(0x03);
    return p;
}

Bytes ShortForm(uint16_t cmd, uint16_t seq, const Bytes& body) {
    Bytes p{0x02, 0x11, 0x22};
    Put16(p, cmd);
    Put16(p, seq);
    p = Cat(p, body);
    p.push_back(0x03);
    return p;
}

Bytes Deflate(const Bytes& plain, int windowBits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, uLong(plain.size())) + 64);
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = uInt(plain.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}
Bytes RawDeflate(const Bytes& plain) { return Deflate(plain, -15); }

uint32_t Crc(const Bytes& b) { return Crc32(0, b.data(), int(b.size())); }

// A gzip member: header with the given flags and extra parts, raw deflate, trailer.
Bytes Gzip(const Bytes& plain, uint8_t flags = 0, const Bytes& headerParts = {}, bool trailer = true) {
    Bytes g{0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3};
    g = Cat(g, headerParts);
    g = Cat(g, RawDeflate(plain));
    if (trailer) {
        Put32LE(g, Crc(plain));
        Put32LE(g, uint32_t(plain.size()));
    }
    return g;
}

Bytes PkEntry(uint16_t method, uint16_t flags, uint32_t crc, uint32_t size, const Bytes& data,
              const std::string& name = "a.txt", const Bytes& extra = {}) {
    Bytes p{'P', 'K', 3, 4};
    Put16LE(p, 20);
    Put16LE(p, flags);
    Put16LE(p, method);
    Put32LE(p, 0);  // time and date
    Put32LE(p, crc);
    Put32LE(p, uint32_t(data.size()));
    Put32LE(p, size);
    Put16LE(p, uint16_t(name.size()));
    Put16LE(p, uint16_t(extra.size()));
    p.insert(p.end(), name.begin(), name.end());
    p = Cat(p, extra);
    return Cat(p, data);
}

Bytes Text(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t("the quick brown fox "[i % 20]);
    return b;
}

// Writes the request's prefix-free body bytes as given.
struct tag_pt_blob_rq : tag_pt_cs_rq {
    static tag_pt_blob_rq* CreateInstance() { return new tag_pt_blob_rq; }
    Bytes body;
};

class CBlobCodec : public CCmdCodecBase<tag_pt_blob_rq, tag_pt_cs_svrpush> {
protected:
    bool EncodeBody() override { return m_pWriter->AddBuf(m_pRq->body.data(), uint32_t(m_pRq->body.size())); }
    bool DecodeBody(tag_pt_blob_rq*) override {
        uint32_t n = m_pReader->GetBufferByteLeft();
        if (n < 1) {
            BrokenCodec();
            return false;
        }
        const uint8_t* p = nullptr;
        m_pReader->GetBufPtr(p, int(n));
        return m_pRs->bufBody.Assign(p, int(n));
    }
};

struct Request {
    explicit Request(Bytes body, bool encrypt = false) : rq(tag_pt_blob_rq::CreateInstance()) {
        rq->body = std::move(body);
        rq->bEncrypt = encrypt;
    }
    ~Request() { rq->UnlockRelease(); }
    tag_pt_blob_rq* rq;
};

Bytes BuildPacket(CZRCSCodec& codec, tag_pt_cs_rq* rq, uint16_t cmd, uint16_t seq) {
    CBlobCodec body;
    EXPECT_TRUE(codec.EncodeBody(rq->bEncrypt, rq, &body));
    EXPECT_TRUE(codec.EncodePacket(cmd, seq));
    CByteBuffer out;
    EXPECT_TRUE(codec.GetPacket(out));
    return Of(out);
}

// ---- request packets ----

TEST(CSPacket, ShortHeaderOfANewCodec) {
    CZRCSCodec codec(true);
    Request r({0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
    const Bytes expected{0x00, 0x13, 0x02, 0x0E, 0x0B, 0x08, 0x02, 0x12, 0x34, 0x00,
                         0x00, 0x00, 0x00, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0x03};
    EXPECT_EQ(BuildPacket(codec, r.rq, 0x0802, 0x1234), expected);

    // Without the length prefix (UDP) the same frame starts at the marker.
    CZRCSCodec udp(false);
    EXPECT_EQ(BuildPacket(udp, r.rq, 0x0802, 0x1234), Bytes(expected.begin() + 2, expected.end()));
}

TEST(CSPacket, ExtendedHeaderAfterSetSession) {
    CZRCSCodec codec(true);
    ASSERT_TRUE(codec.SetSession(0x00BC614E, 1234, 0xCAFEBABE, Key(kSessionKey)));
    codec.SetExtHeaderValue(0x01020304);
    Request r({0x77});
    const Bytes expected{0x00, 0x1E,                          // 30 bytes
                         0x02, 12,   34,                      // marker, version 12.34
                         0x00, 0x0D, 0x00, 0x05,              // command 13, sequence 5
                         0x00, 0xBC, 0x61, 0x4E,              // uin 12345678
                         0x03, 0x00, 0x00,                    //
                         0x00, 0x01, 0x15, 0x0A,              // client type 70922
                         0xCA, 0xFE, 0xBA, 0xBE,              // session value
                         0x01, 0x02, 0x03, 0x04,              // extended value
                         0x77, 0x03};
    EXPECT_EQ(BuildPacket(codec, r.rq, 13, 5), expected);
}

TEST(CSPacket, NewCodecSendsThePublicNumberOnceSwitched) {
    CZRCSCodec codec(false);
    EXPECT_EQ(codec.GetSessionValue(), 26075u);
    EXPECT_EQ(codec.GetClientType(), 70922u);
    // The multi-ping switches with an empty key: the header changes, no key is held.
    ASSERT_TRUE(codec.SetSession(42, 3881, 26075, tag_st_buf()));
    EXPECT_TRUE(codec.GetSessionKey().IsEmpty());
    Request r({});
    Bytes p = BuildPacket(codec, r.rq, 0x802, 1);
    ASSERT_EQ(p.size(), 27u);
    EXPECT_EQ(p[1], 38);
    EXPECT_EQ(p[2], 81);
    EXPECT_EQ(Bytes(p.begin() + 18, p.begin() + 22), (Bytes{0x00, 0x00, 0x65, 0xDB}));
    // A later empty key keeps the one set before.
    codec.SetSession(42, 3881, 1, Key(kSessionKey));
    codec.SetSession(42, 3881, 1, tag_st_buf());
    EXPECT_EQ(Of(codec.GetSessionKey()), Bytes(kSessionKey, kSessionKey + 16));
}

TEST(CSPacket, EncipheredBodyWithPrefixInClear) {
    CZRCSCodec codec(false);
    codec.SetSession(1, 3881, 2, Key(kSessionKey));
    const Bytes plain = Text(21);
    const Bytes prefix{0xEE, 0xDD};

    struct Case {
        const char* name;
        const uint8_t* ownKey;
        const uint8_t* expectKey;
    };
    const Case cases[] = {{"session key", nullptr, kSessionKey}, {"own key", kOwnKey, kOwnKey}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r(plain, true);
        r.rq->bufPrefix.Assign(prefix.data(), 2);
        if (c.ownKey) r.rq->bufKey = Key(c.ownKey);
        Bytes p = BuildPacket(codec, r.rq, 7, 8);
        const uint32_t sealedLen = (21 + 10 + 7) / 8 * 8;  // 32
        ASSERT_EQ(p.size(), 26 + 2 + sealedLen + 1);
        EXPECT_EQ(Bytes(p.begin() + 26, p.begin() + 28), prefix);
        EXPECT_EQ(Open(Bytes(p.begin() + 28, p.end() - 1), c.expectKey), plain);
    }
}

TEST(CSPacket, EncodeBodyFailuresLeaveNothingToSend) {
    CBlobCodec body;
    struct Case {
        const char* name;
        bool session;        // a session key is held
        int ownKeyLen;       // -1: none
        bool encrypt;
        bool nullCodec;
    };
    const Case cases[] = {
        {"no key at all", false, -1, true, false},
        {"own key of 8 bytes", true, 8, true, false},
        {"missing codec", true, -1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZRCSCodec codec(true);
        if (c.session) codec.SetSession(1, 3881, 2, Key(kSessionKey));
        Request r({1, 2, 3}, c.encrypt);
        if (c.ownKeyLen >= 0) r.rq->bufKey = Key(kOwnKey, uint32_t(c.ownKeyLen));
        EXPECT_FALSE(codec.EncodeBody(c.encrypt, r.rq, c.nullCodec ? nullptr : &body));
        EXPECT_EQ(codec.GetBodyBuffer().GetLength(), 0u);
    }
    CZRCSCodec codec(true);
    EXPECT_FALSE(codec.EncodeBody(false, nullptr, &body));
    CByteBuffer out;
    EXPECT_FALSE(codec.GetPacket(out));  // nothing built yet
}

TEST(CSPacket, GetPacketHandsThePacketOverOnce) {
    CZRCSCodec codec(true);
    Request r({9});
    Bytes first = BuildPacket(codec, r.rq, 1, 1);
    EXPECT_EQ(first.size(), 2u + 11 + 1 + 1);
    CByteBuffer again;
    EXPECT_FALSE(codec.GetPacket(again));
    EXPECT_EQ(codec.GetBodyBuffer().GetLength(), 0u);
}

TEST(CSPacket, PacketsTooLongForTheLengthFieldAreRefused) {
    CZRCSCodec codec(true);
    Request r(Bytes(0xFFFF - 2 - 11 - 1, 0x55));  // exactly 65535 bytes in all
    CBlobCodec body;
    ASSERT_TRUE(codec.EncodeBody(false, r.rq, &body));
    EXPECT_TRUE(codec.EncodePacket(1, 1));
    r.rq->body.push_back(0x55);
    ASSERT_TRUE(codec.EncodeBody(false, r.rq, &body));
    EXPECT_FALSE(codec.EncodePacket(1, 1));
}

// ---- server packets ----

struct Decoded {
    bool ok = false;
    uint16_t cmd = 0, seq = 0, flags = 0xFFFF;
    bool errorUin = false;
    Bytes body;
};

Decoded Decode(CZRCSCodec& codec, const Bytes& packet) {
    // An exact-size heap copy, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size() + 1]);
    if (!packet.empty()) std::memcpy(copy.get(), packet.data(), packet.size());
    Decoded d;
    d.ok = codec.DecodePacket(packet.empty() ? nullptr : copy.get(), uint32_t(packet.size()), &d.cmd, &d.seq,
                              &d.errorUin, &d.flags);
    if (d.ok) d.body = Of(codec.GetRecvBody());
    return d;
}

TEST(CSPacket, ServerPacketForms) {
    CZRCSCodec before(true);
    Decoded d = Decode(before, ShortForm(0x802, 0x1234, {0xAA, 0xBB}));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.cmd, 0x802);
    EXPECT_EQ(d.seq, 0x1234);
    EXPECT_EQ(d.flags, 0);
    EXPECT_FALSE(d.errorUin);
    EXPECT_EQ(d.body, (Bytes{0xAA, 0xBB}));

    CZRCSCodec after(true);
    after.SetSession(777, 3881, 1, Key(kSessionKey));
    d = Decode(after, LongForm(0x805, 9, 777, 0x0004, {1, 2, 3}));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.cmd, 0x805);
    EXPECT_EQ(d.seq, 9);
    EXPECT_EQ(d.flags, 0x0004);
    EXPECT_FALSE(d.errorUin);
    EXPECT_EQ(d.body, (Bytes{1, 2, 3}));
}

TEST(CSPacket, AnotherAccountNumberIsMarked) {
    testsupport::LogCapture log;
    struct Case {
        uint32_t own, packet;
        bool mismatch;
    };
    const Case cases[] = {{777, 777, false}, {777, 778, true}, {0, 778, false}};
    for (const Case& c : cases) {
        CZRCSCodec codec(true);
        codec.SetSession(c.own, 3881, 1, Key(kSessionKey));
        Decoded d = Decode(codec, LongForm(1, 1, c.packet, 0, {5}));
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.errorUin, c.mismatch) << c.own << " " << c.packet;
    }
    EXPECT_TRUE(log.Contains("CZRCSCodec", "m_dwUin[777] != dwUin[778]"));
}

TEST(CSPacket, MalformedServerPacketsAreRefused) {
    struct Case {
        const char* name;
        bool session;
        Bytes packet;
        bool ok;
        size_t bodyLen;
    };
    const Bytes long16 = LongForm(1, 2, 5, 0, {0x42});
    const Case cases[] = {
        {"empty", true, {}, false, 0},
        {"one byte", true, {0x02}, false, 0},
        {"two markers", true, {0x02, 0x03}, false, 0},
        {"long form of 15 bytes", true, LongForm(1, 2, 5, 0, {}), false, 0},
        {"long form of 16 bytes", true, long16, true, 1},
        {"short form of 8 bytes", false, ShortForm(1, 2, {}), false, 0},
        {"short form of 9 bytes", false, ShortForm(1, 2, {0x42}), true, 1},
        {"short reading of 15 bytes", false, LongForm(1, 2, 5, 0, {}), true, 7},
        {"bad start marker", true, Cat({0x05}, Bytes(long16.begin() + 1, long16.end())), false, 0},
        {"bad end marker", true, Cat(Bytes(long16.begin(), long16.end() - 1), {0x04}), false, 0},
        {"start marker only at the end", true, Bytes(20, 0x02), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZRCSCodec codec(true);
        if (c.session) codec.SetSession(5, 3881, 1, Key(kSessionKey));
        Decoded d = Decode(codec, c.packet);
        EXPECT_EQ(d.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(d.body.size(), c.bodyLen);
        }
    }

    // Missing out arguments.
    CZRCSCodec codec(true);
    uint16_t a, b, f;
    bool e;
    EXPECT_FALSE(codec.DecodePacket(long16.data(), uint32_t(long16.size()), nullptr, &b, &e, &f));
    EXPECT_FALSE(codec.DecodePacket(long16.data(), uint32_t(long16.size()), &a, &b, nullptr, &f));
    EXPECT_FALSE(codec.DecodePacket(long16.data(), uint32_t(long16.size()), &a, &b, &e, nullptr));
}

// Every cut of a packet (none of whose inner bytes is an end marker) is refused
// in both forms without reading past the cut.
TEST(CSPacket, TruncationAtEveryOffsetIsRefused) {
    Bytes body = Seal(Text(40), kSessionKey);
    for (uint8_t& b : body) {
        if (b == 0x03) b = 0x13;
    }
    for (bool session : {false, true}) {
        SCOPED_TRACE(session ? "long form" : "short form");
        const Bytes full = session ? LongForm(0x10, 0x20, 5, 0, body) : ShortForm(0x10, 0x20, body);
        for (size_t n = 0; n < full.size(); ++n) {
            CZRCSCodec codec(true);
            if (session) codec.SetSession(5, 3881, 1, Key(kSessionKey));
            EXPECT_FALSE(Decode(codec, Bytes(full.begin(), full.begin() + ptrdiff_t(n))).ok) << n;
        }
        CZRCSCodec codec(true);
        if (session) codec.SetSession(5, 3881, 1, Key(kSessionKey));
        EXPECT_TRUE(Decode(codec, full).ok);
    }
}

TEST(CSPacket, NeedSeqCheckExemptsTheSystemMessagePushes) {
    CZRCSCodec codec(true);
    for (uint16_t cmd : {uint16_t(0), uint16_t(22), uint16_t(23), uint16_t(205), uint16_t(206), uint16_t(0x802)}) {
        bool need = true;
        ASSERT_TRUE(codec.NeedSeqCheck(cmd, &need));
        EXPECT_EQ(need, cmd != 23 && cmd != 206) << cmd;
    }
}

// ---- bodies ----

struct BodyResult {
    bool ok;
    Bytes body;
};

// DecodePacket + DecodeBody over a long-form packet with the given body.
BodyResult DecodeBodyOf(CZRCSCodec& codec, const Bytes& wireBody, bool decrypt, bool compressed,
                        tag_pt_cs_rq* rq = nullptr, IZRCmdCodec* cmdCodec = nullptr) {
    Decoded d = Decode(codec, LongForm(0x33, 0x44, codec.GetUin(), compressed ? 4 : 0, wireBody));
    EXPECT_TRUE(d.ok);
    tag_pt_cs_rs* rs = reinterpret_cast<tag_pt_cs_rs*>(1);
    BodyResult r;
    r.ok = codec.DecodeBody(decrypt, compressed, 0x33, cmdCodec, rq, &rs);
    EXPECT_EQ(codec.GetRecvBody().GetLength(), 0u);
    if (!r.ok) {
        EXPECT_EQ(rs, nullptr);
        return r;
    }
    auto* push = dynamic_cast<tag_pt_cs_svrpush*>(rs);
    EXPECT_NE(push, nullptr);
    if (push) r.body = Of(push->bufBody);
    EXPECT_EQ(rs->m_nRef, 1);
    rs->UnlockRelease();
    return r;
}

CZRCSCodec* SessionCodec() {
    auto* c = new CZRCSCodec(true);
    c->SetSession(5, 3881, 1, Key(kSessionKey));
    return c;
}

TEST(CSPacket, KeysAreTriedInOrder) {
    const Bytes plain{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        const uint8_t* sealedWith;
        bool ownKey, replyKey, giveRequest;
        bool ok;
    };
    const Case cases[] = {
        {"session key, no request", kSessionKey, false, false, false, true},
        {"own key", kOwnKey, true, true, true, true},
        {"reply key", kReplyKey, true, true, true, true},
        {"own key fails, session key works", kSessionKey, true, true, true, true},
        {"reply key but no request given", kReplyKey, true, true, false, false},
        {"no key fits", kOtherKey, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        std::unique_ptr<CZRCSCodec> codec(SessionCodec());
        Request r({});
        if (c.ownKey) r.rq->bufKey = Key(kOwnKey);
        if (c.replyKey) r.rq->bufReplyKey = Key(kReplyKey);
        BodyResult res = DecodeBodyOf(*codec, Seal(plain, c.sealedWith), true, false, c.giveRequest ? r.rq : nullptr);
        EXPECT_EQ(res.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(res.body, plain);
        }
        EXPECT_EQ(log.Contains("CZRCSCodec", "DecryptBody Fail"), !c.ok);
    }
}

TEST(CSPacket, UndecipherableBodiesAreRefused) {
    const Bytes cases[] = {{1}, {1, 2, 3}, Bytes(8, 7), Bytes(15, 7), Bytes(17, 7)};
    for (const Bytes& body : cases) {
        std::unique_ptr<CZRCSCodec> codec(SessionCodec());
        EXPECT_FALSE(DecodeBodyOf(*codec, body, true, false).ok) << body.size();
    }
    // No session key and none in the request: nothing can decipher.
    CZRCSCodec fresh(true);
    fresh.SetSession(5, 3881, 1, tag_st_buf());
    EXPECT_FALSE(DecodeBodyOf(fresh, Seal({1}, kSessionKey), true, false).ok);
}

TEST(CSPacket, PlainBodiesAndTheNoZipLog) {
    testsupport::LogCapture log;
    std::unique_ptr<CZRCSCodec> codec(SessionCodec());
    EXPECT_EQ(DecodeBodyOf(*codec, {9}, false, false).body, Bytes{9});
    EXPECT_FALSE(log.Contains("CZRCSCodec", "why not zip"));
    EXPECT_EQ(DecodeBodyOf(*codec, Text(900), false, false).body.size(), 900u);
    EXPECT_FALSE(log.Contains("CZRCSCodec", "why not zip"));
    EXPECT_EQ(DecodeBodyOf(*codec, Text(901), false, false).body.size(), 901u);
    EXPECT_TRUE(log.Contains("CZRCSCodec", "??????? CSCmd[0x33] len[901] > 900,why not zip??"));
}

TEST(CSPacket, CompressedBodiesInflate) {
    const Bytes small = Text(300);
    const Bytes big = Text(100000);  // many inflate steps and buffer growths
    Bytes named{'n', 'a', 'm', 'e', 0};
    Bytes comment{'c', 0};
    Bytes extra{3, 0, 'x', 'y', 'z'};
    struct Case {
        const char* name;
        Bytes zipped;
        Bytes plain;
    };
    const Case cases[] = {
        {"gzip with trailer", Gzip(small), small},
        {"gzip without trailer", Gzip(small, 0, {}, false), small},
        {"gzip, large", Gzip(big), big},
        {"gzip with extra, name, comment and header CRC", Gzip(small, 0x1E, Cat(Cat(Cat(extra, named), comment), {0, 0})), small},
        {"gzip of nothing", Gzip({}), {}},
        {"PKZIP deflate", PkEntry(8, 0, Crc(small), uint32_t(small.size()), RawDeflate(small)), small},
        {"PKZIP deflate with extra field", PkEntry(8, 0, Crc(big), uint32_t(big.size()), RawDeflate(big), "b", {1, 2}), big},
        {"PKZIP stored", PkEntry(0, 0, Crc(small), uint32_t(small.size()), small), small},
        {"zlib's own gzip writer", Deflate(small, 31), small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CByteBuffer out;
        ASSERT_TRUE(CUnzipBuffer::Unzip(c.zipped.data(), uint32_t(c.zipped.size()), out));
        EXPECT_EQ(Of(out), c.plain);
    }

    // Through the packet codec: deciphered first, then inflated, with the totals logged.
    testsupport::LogCapture log;
    std::unique_ptr<CZRCSCodec> codec(SessionCodec());
    BodyResult r = DecodeBodyOf(*codec, Seal(Gzip(small), kSessionKey), true, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, small);
    bool logged = false;
    for (const auto& l : log.Lines()) {
        if (l.level == 2 && l.text.rfind("####### CSCmd[0x33] zip len[300]->[", 0) == 0) logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST(CSPacket, BrokenCompressedBodiesAreRefused) {
    const Bytes plain = Text(500);
    const Bytes gz = Gzip(plain);
    Bytes badCrc = gz;
    badCrc[badCrc.size() - 8] ^= 1;
    Bytes badSize = gz;
    badSize[badSize.size() - 1] ^= 1;
    Bytes badData = Gzip(plain, 0, {}, false);
    badData[10] = 0x07;  // a final block of the reserved type
    const Bytes raw = RawDeflate(plain);
    struct Case {
        const char* name;
        Bytes zipped;
    };
    const Case cases[] = {
        {"shorter than 10 bytes", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0}},
        {"neither gzip nor PKZIP", Bytes(40, 0x78)},
        {"gzip with a wrong CRC", badCrc},
        {"gzip with a wrong length", badSize},
        {"gzip with 4 trailing bytes", Cut(gz, 4)},
        {"gzip with 9 trailing bytes", Cat(gz, {0})},
        {"gzip, method other than deflate", Cat({0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 3}, raw)},
        {"gzip, unknown header flag 0x20", Gzip(plain, 0x20)},
        {"gzip, unknown header flag 0x80", Gzip(plain, 0x80)},
        {"gzip, header only", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}},
        {"gzip, extra length past the end", Cat({0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3}, {0xFF, 0x00, 1})},
        {"gzip, extra length cut", Bytes{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3, 0x01}},
        {"gzip, name without terminator", Cat({0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3}, {'a', 'b'})},
        {"gzip, comment without terminator", Cat({0x1F, 0x8B, 8, 0x10, 0, 0, 0, 0, 0, 3}, {'a'})},
        {"gzip, header CRC cut", Bytes{0x1F, 0x8B, 8, 2, 0, 0, 0, 0, 0, 3, 0}},
        {"gzip, damaged deflate data", badData},
        {"gzip, deflate stream cut", Bytes(gz.begin(), gz.begin() + 10 + ptrdiff_t(raw.size() / 2))},
        {"PKZIP with a data descriptor", PkEntry(8, 0x08, Crc(plain), uint32_t(plain.size()), raw)},
        {"PKZIP method 12", PkEntry(12, 0, Crc(plain), uint32_t(plain.size()), raw)},
        {"PKZIP with a wrong CRC", PkEntry(8, 0, Crc(plain) ^ 1, uint32_t(plain.size()), raw)},
        {"PKZIP stored with a wrong CRC", PkEntry(0, 0, Crc(plain) ^ 1, uint32_t(plain.size()), plain)},
        {"PKZIP stored, data cut", PkEntry(0, 0, Crc(plain), uint32_t(plain.size()), Cut(plain, 1))},
        {"PKZIP name past the end", Cut(PkEntry(0, 0, 0, 0, {}, "abcdef"), 1)},
        {"PKZIP extra past the end", Cut(PkEntry(0, 0, 0, 0, {}, "", {1, 2, 3}), 2)},
        {"PKZIP shorter than its fixed header", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past the end is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.zipped.size() + 1]);
        if (!c.zipped.empty()) std::memcpy(copy.get(), c.zipped.data(), c.zipped.size());
        CByteBuffer out;
        EXPECT_FALSE(CUnzipBuffer::Unzip(copy.get(), uint32_t(c.zipped.size()), out));
    }

    // Flag 0x04 on a body that is not compressed.
    testsupport::LogCapture log;
    std::unique_ptr<CZRCSCodec> codec(SessionCodec());
    EXPECT_FALSE(DecodeBodyOf(*codec, Seal(plain, kSessionKey), true, true).ok);
    EXPECT_TRUE(log.Contains("CZRCSCodec", "unzip fail!!!"));
}

// A small body that inflates past the bound (a 64 KB packet could hold one
// that inflates to 63 MB) is refused; one of exactly the bound inflates.
TEST(CSPacket, InflatedSizeIsBounded) {
    const Bytes atBound(kCSMaxInflatedLen, 0);
    const Bytes past(kCSMaxInflatedLen + 1, 0);
    const Bytes huge(60u << 20, 0);
    struct Case {
        const char* name;
        Bytes zipped;
        bool ok;
    };
    const Case cases[] = {
        {"gzip at the bound", Gzip(atBound), true},
        {"gzip one byte past", Gzip(past), false},
        {"gzip without trailer, 60 MiB", Gzip(huge, 0, {}, false), false},
        {"PKZIP deflate at the bound", PkEntry(8, 0, Crc(atBound), uint32_t(atBound.size()), RawDeflate(atBound)), true},
        {"PKZIP deflate one byte past", PkEntry(8, 0, Crc(past), uint32_t(past.size()), RawDeflate(past)), false},
        // The size field may lie: the inflated bytes are what count.
        {"PKZIP deflate, 60 MiB under a small size", PkEntry(8, 0, 0, 100, RawDeflate(huge)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.zipped.size(), 65536u);
        CByteBuffer out;
        EXPECT_EQ(CUnzipBuffer::Unzip(c.zipped.data(), uint32_t(c.zipped.size()), out), c.ok);
        if (c.ok) { EXPECT_EQ(out.GetLength(), kCSMaxInflatedLen); }
    }
    // Through the codec the packet fails.
    testsupport::LogCapture log;
    std::unique_ptr<CZRCSCodec> codec(SessionCodec());
    EXPECT_FALSE(DecodeBodyOf(*codec, Seal(Gzip(past), kSessionKey), true, true).ok);
    EXPECT_TRUE(log.Contains("CZRCSCodec", "unzip fail!!!"));
}

TEST(CSPacket, UnknownServerFlagsChangeNothing) {
    for (uint16_t flags : {uint16_t(0x0002), uint16_t(0x0008), uint16_t(0x8000), uint16_t(0xFFFA)}) {
        std::unique_ptr<CZRCSCodec> codec(SessionCodec());
        Decoded d = Decode(*codec, LongForm(1, 2, 5, flags, Seal({7, 8}, kSessionKey)));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.flags, flags);
        tag_pt_cs_rs* rs = nullptr;
        ASSERT_TRUE(codec->DecodeBody(true, (d.flags & CS_FLAG_COMPRESSED) != 0, 1, nullptr, nullptr, &rs));
        EXPECT_EQ(Of(static_cast<tag_pt_cs_svrpush*>(rs)->bufBody), (Bytes{7, 8}));
        rs->UnlockRelease();
    }
}

TEST(CSPacket, BodiesGoThroughTheCommandCodec) {
    testsupport::LogCapture log;
    std::unique_ptr<CZRCSCodec> codec(SessionCodec());
    CBlobCodec cmdCodec;
    Request r({});
    Decode(*codec, LongForm(0x33, 1, 5, 0, Seal({4, 5, 6}, kSessionKey)));
    tag_pt_cs_rs* rs = nullptr;
    ASSERT_TRUE(codec->DecodeBody(true, false, 0x33, &cmdCodec, r.rq, &rs));
    EXPECT_EQ(Of(static_cast<tag_pt_cs_svrpush*>(rs)->bufBody), (Bytes{4, 5, 6}));
    rs->UnlockRelease();

    // An empty body the command codec cannot read: no response, the failure logged.
    Decode(*codec, LongForm(0x33, 2, 5, 0, Seal({}, kSessionKey)));
    rs = nullptr;
    EXPECT_FALSE(codec->DecodeBody(true, false, 0x33, &cmdCodec, r.rq, &rs));
    EXPECT_EQ(rs, nullptr);
    EXPECT_TRUE(log.Contains("CZRCSCodec", "SeverEcho数据解码失败! cmd:0x33"));
}

// ---- sequence numbers ----

TEST(CSPacket, SequenceNumbers) {
    CCsSeqManager seq;
    for (int round = 0; round < 3; ++round) {
        const uint16_t start = seq.GetCurrentSeq();
        EXPECT_LT(start, 0x8000);  // a 15-bit random value
        EXPECT_EQ(seq.GetNextSeq(), uint16_t(start + 1));
        EXPECT_EQ(seq.GetNextSeq(), uint16_t(start + 2));
        seq.Reset();
    }
}

TEST(CSPacket, RepeatsAreRememberedForOneHundredPackets) {
    CCsSeqManager seq;
    EXPECT_FALSE(seq.CheckRecved(0x805, 1));
    EXPECT_TRUE(seq.CheckRecved(0x805, 1));
    EXPECT_FALSE(seq.CheckRecved(0x805, 2));  // same command, other sequence
    EXPECT_FALSE(seq.CheckRecved(0x806, 1));  // same sequence, other command
    for (uint16_t i = 0; i < 97; ++i) EXPECT_FALSE(seq.CheckRecved(0x900, uint16_t(100 + i)));
    EXPECT_TRUE(seq.CheckRecved(0x805, 1));   // still among the last 100
    EXPECT_FALSE(seq.CheckRecved(0x900, 999));  // the 101st overwrites the first
    EXPECT_FALSE(seq.CheckRecved(0x805, 1));
    seq.Reset();
    EXPECT_FALSE(seq.CheckRecved(0x806, 1));
}

}  // namespace
