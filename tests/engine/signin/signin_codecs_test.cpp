/*
 * Checks the sign-in codecs byte for byte, with no session or network involved. Requests are
 * filled in, encoded and compared with bodies that the builder B lays out field by field; replies
 * are built the same way and decoded into records whose fields are then read. Most bodies are a
 * run of TLVs, each a big-endian u16 type, a u16 length and the value. Sealed blocks are decrypted
 * first and compared as plaintext. Records are reference counted: Encode gives up the request it
 * is handed, while Decoded holds a reply until the end of its scope.
 */
#include "engine/signin/signin_codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/tea.h"
#include "engine/core/identity.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes laid out field by field, as the wire tables give them.
struct B {
    // Each call appends to this and returns the builder, so a body reads from left to right in
    // wire order.
    Bytes b;
    B& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // High byte first. 10001 is 0x2711, so u32(10001) appends 00 00 27 11.
    B& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    B& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    B& raw(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // Writes neither a length nor a terminator; where the format has a length, the caller puts it
    // in front.
    B& str(const std::string& s) { return raw(Bytes(s.begin(), s.end())); }
    // The length is taken from the value. tlv(20, u16 1, u16 90) gives 00 14 00 04 00 01 00 5A. It
    // is cut to 16 bits, so values must stay below 65536 bytes.
    B& tlv(uint16_t type, const Bytes& v) { return u16(type).u16(uint16_t(v.size())).raw(v); }
    B& tlv(uint16_t type, const B& v) { return tlv(type, v.b); }
    // Returns a copy, which lets a finished body be compared or passed on after a temporary
    // builder is gone.
    Bytes operator*() const { return b; }
};

// Copies the bytes, so the result does not depend on the life of the buffer or record it came
// from.
Bytes Of(const CByteBuffer& buf) { return Bytes(buf.GetData(), buf.GetData() + buf.GetLength()); }
Bytes Of(const tag_st_buf& buf) { return Bytes(buf.pData, buf.pData + buf.dwLen); }
// The std::string is made before the temporary converted string ends with the statement, so no
// pointer into it escapes.
std::string U8(const tag_st_stru16& s) { return str_utf8(s).c_str(); }

// Takes over the caller's reference: the request must not be touched after the call. The check is
// an EXPECT because gtest allows ASSERT only in functions returning void.
template <class Rq>
Bytes Encode(IZRCmdCodec& codec, Rq* rq) {
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(rq, out));
    rq->UnlockRelease();
    return Of(out);
}

// Decodes with the codec; the record is released by the holder.
template <class Rs>
struct Decoded {
    // Stays filled after a failed decode too, which lets tests look at the fields read up to the
    // fault. The destructor drops one reference, so a copy of this object would drop it twice; it
    // is passed by reference.
    Rs* rs = nullptr;
    bool ok = false;
    ~Decoded() {
        if (rs) rs->UnlockRelease();
    }
};

// The result goes through a parameter because ASSERT_NE needs a void function. A record is
// expected whether or not decoding succeeds; ok carries the verdict.
template <class Rs>
void Decode(IZRCmdCodec& codec, const Bytes& body, Decoded<Rs>& d) {
    tag_pt_obj* out = nullptr;
    d.ok = codec.Decode(body.data(), uint32_t(body.size()), &out, nullptr);
    d.rs = dynamic_cast<Rs*>(out);
    ASSERT_NE(d.rs, nullptr);
}

// The TLVs of a body: type and value, in order.
std::vector<std::pair<uint16_t, Bytes>> Split(const Bytes& body) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    size_t i = 0;
    // Goes on while a full 4-byte header is left. A TLV 24 has a 22-byte value, so i moves on by
    // 26.
    while (i + 4 <= body.size()) {
        uint16_t t = uint16_t(body[i] << 8 | body[i + 1]);
        uint16_t n = uint16_t(body[i + 2] << 8 | body[i + 3]);
        EXPECT_LE(i + 4 + n, body.size());
        out.emplace_back(t, Bytes(body.begin() + ptrdiff_t(i) + 4, body.begin() + ptrdiff_t(i + 4 + n)));
        i += 4 + n;
    }
    // The last TLV must end exactly at the end of the body; stray bytes after it fail here.
    EXPECT_EQ(i, body.size());
    return out;
}

std::vector<uint16_t> Types(const std::vector<std::pair<uint16_t, Bytes>>& tlvs) {
    std::vector<uint16_t> t;
    for (auto& [type, v] : tlvs) t.push_back(type);
    return t;
}

// The plaintext is shorter than the ciphertext, so a buffer of the same size is enough. len goes
// in as that size and comes back as the real length.
Bytes Tea(const Bytes& cipher, const uint8_t key[16]) {
    Bytes out(cipher.size());
    uint32_t len = uint32_t(out.size());
    EXPECT_TRUE(TEADecrypt(cipher.data(), uint32_t(cipher.size()), key, out.data(), len));
    out.resize(len);
    return out;
}

const tag_client_identity& Id() { return GetClientIdentity(); }

// TLV 24 as the table gives it.
Bytes Tlv24Value(uint32_t uin) {
    // 22 bytes: 2 + 4 + 4 + 4 + 4 + 2 + 2. The version is written as a u32 despite its field name.
    // Since this helper reads the same identity as the codec, the ping test also compares its
    // result with literal bytes.
    return *B().u16(1).u32(Id().dwLoginConst).u32(Id().dwAppId).u32(Id().wVersion).u32(uin).u16(0).u16(0);
}

// ---- requests ----

TEST(SignInRequests, PingBodyIsTlv24WithTheIdentity) {
    CSLPingCodec codec;
    // The instance is used and filled before Encode, which releases it.
    st_ping* ping = st_ping::CreateInstance();
    EXPECT_EQ(ping->wCmd, CMD_CS_PINGSERVER);
    ping->tlv24.dwUin = 10001;
    EXPECT_EQ(Encode(codec, ping), *B().tlv(24, Tlv24Value(10001)));
    // The values the identity gives: sign-in constant, application id, version number.
    EXPECT_EQ(Tlv24Value(0), (Bytes{0x00, 0x01, 0x10, 0x00, 0x00, 0x10, 0x2A, 0x9E, 0x55, 0x55, 0x00, 0x00, 0x0F,
                                    0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(SignInRequests, HelloAndLogoutWriteTlv25) {
    CHelloCodec codec;
    tag_pt_hello_rq* hello = tag_pt_hello_rq::CreateInstance();
    EXPECT_EQ(hello->wCmd, CMD_CS_HELLO);
    // Like TLV 24 but without the uin and with a single closing u16, which makes 16 bytes.
    Bytes v = *B().u16(1).u32(Id().dwLoginConst).u32(Id().dwAppId).u32(Id().wVersion).u16(0);
    EXPECT_EQ(Encode(codec, hello), *B().tlv(25, v));

    // The logout body is 16 zero bytes without a TLV header. Nothing from the request goes into
    // it, so a plain request record is enough.
    CLogoutCodec unused;
    EXPECT_EQ(Encode(unused, tag_pt_cs_rq::CreateInstance()), Bytes(16, 0));
}

// Which optional inputs are set and the TLV types then expected, in order.
struct LoginCase {
    const char* name;
    bool answer, data, account, sig;
    std::vector<uint16_t> types;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginRequest : public ::testing::TestWithParam<LoginCase> {};

// The first nine TLVs are the same in every case and the optional ones follow them. That is why
// the fixed ones can be checked by index, while the others are looked up by type.
TEST_P(LoginRequest, TlvsInTheirOrderAndOptionalOnesOnlyWhenSet) {
    const LoginCase& c = GetParam();
    CSLLoginCodec codec;
    stateLessLoginRq* rq = stateLessLoginRq::CreateInstance();
    rq->bufTlv6.Assign("A1A1", 4);
    rq->bufTlv1.Assign("tok", 3);
    rq->tlv24.dwUin = 10001;
    rq->wStatus = 40;
    if (c.answer) rq->bufTlv2Answer.Assign("abcd", 4);
    if (c.data) rq->bufTlv2Data.Assign("\x01\x02", 2);
    if (c.account) rq->strTlv4Account = "ann@example.org";
    if (c.sig) rq->bufTlv51.Assign("SIG", 3);
    auto tlvs = Split(Encode(codec, rq));
    EXPECT_EQ(Types(tlvs), c.types);
    // Empty raw TLVs are still written, with length 0.
    EXPECT_EQ(tlvs[1].second, Bytes{});   // 26
    EXPECT_EQ(tlvs[2].second, Bytes{});   // 11
    EXPECT_EQ(tlvs[6].second, Bytes{});   // 27
    EXPECT_EQ(tlvs[0].second, (Bytes{'A', '1', 'A', '1'}));
    EXPECT_EQ(tlvs[3].second, Tlv24Value(10001));
    EXPECT_EQ(tlvs[7].second, (Bytes{0, 1, 0, 40}));  // 16: u16 1, status
    EXPECT_EQ(tlvs[8].second, (Bytes{0, 0}));         // 31 outer form
    // TLV 4 stands at index 9 in the "email" case and at index 10 in "all", so a fixed index would
    // not do here.
    for (auto& [t, v] : tlvs) {
        if (t == 2) {
            // Both parts carry their own length: 4 for "abcd" and 2 for the data.
            EXPECT_EQ(v, *B().u16(1).u16(4).str("abcd").u16(2).u8(1).u8(2));
        }
        if (t == 4) {
            // The account's length, 15, counts its bytes without a terminator.
            EXPECT_EQ(v, *B().u16(0).u16(15).str("ann@example.org"));
        }
        if (t == 51) {
            EXPECT_EQ(v, (Bytes{'S', 'I', 'G'}));
        }
    }
}

// "answerOnly" and "dataOnly" expect the same list as "plain": TLV 2 is written only when the
// answer and its data are both present.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRequest,
    ::testing::Values(LoginCase{"plain", false, false, false, false, {6, 26, 11, 24, 1, 25, 27, 16, 31}},
                      LoginCase{"answerOnly", true, false, false, false, {6, 26, 11, 24, 1, 25, 27, 16, 31}},
                      LoginCase{"dataOnly", false, true, false, false, {6, 26, 11, 24, 1, 25, 27, 16, 31}},
                      LoginCase{"validate", true, true, false, false, {6, 26, 11, 24, 1, 25, 27, 16, 31, 2}},
                      LoginCase{"email", false, false, true, false, {6, 26, 11, 24, 1, 25, 27, 16, 31, 4}},
                      LoginCase{"all", true, true, true, true, {6, 26, 11, 24, 1, 25, 27, 16, 31, 2, 4, 51}}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected digests are fixed numbers, so a change in the uin's byte order or in what is hashed
// shows up at once.
TEST(SignInRequests, SaltedKeyIsMd5OfHashAndUinBigEndian) {
    const uint8_t hash[16] = {0x5e, 0xbe, 0x22, 0x94, 0xec, 0xd0, 0xe0, 0xf0,
                              0x8e, 0xab, 0x76, 0x90, 0xd2, 0xa6, 0xee, 0x69};  // MD5("secret")
    uint8_t key[16];
    MakeSaltedKey(hash, 10001, key);
    EXPECT_EQ(Bytes(key, key + 16), (Bytes{0xc3, 0xd4, 0xd7, 0x51, 0x7d, 0x66, 0x89, 0xa3, 0xc5, 0x24, 0x22, 0x7a,
                                           0xd1, 0x8d, 0xad, 0xab}));
    // A uin of 0 is still hashed in: the result differs from the bare password hash.
    MakeSaltedKey(hash, 0, key);
    EXPECT_EQ(Bytes(key, key + 16), (Bytes{0xa0, 0x14, 0x20, 0xc9, 0x9c, 0xd6, 0xd1, 0xbd, 0x92, 0x4e, 0xa0, 0x18,
                                           0x2b, 0x95, 0xd4, 0x12}));
}

TEST(SignInRequests, A1BlockLayoutUnderTheSaltedKey) {
    tag_sl_a1_block a1;
    a1.dwRandom = 0x1234;
    a1.dwUin = 10001;
    a1.dwServerTime = 1700000000;
    // 127.0.0.1 as stored: its network-order bytes in the u32's memory.
    const uint8_t ip[4] = {127, 0, 0, 1};
    // On a little-endian machine the field now holds 0x0100007F. Written as a big-endian number it
    // goes out as 01 00 00 7F, the reverse of the address. The inner pack below writes the stored
    // bytes as they are instead.
    std::memcpy(&a1.dwClientIP, ip, 4);
    for (int i = 0; i < 16; ++i) {
        a1.pwdHash[i] = uint8_t(i);
        a1.innerKey[i] = uint8_t(0xF0 + i);
    }
    uint8_t key[16] = {9, 8, 7};
    tag_st_buf sealed;
    ASSERT_TRUE(SealA1Block(a1, key, sealed));
    // The sealed length depends on the plaintext length alone, so it can be checked before
    // anything is decrypted.
    EXPECT_EQ(sealed.dwLen, TEAPaddedLen(kSLA1PlainLen));
    Bytes hash(a1.pwdHash, a1.pwdHash + 16), inner(a1.innerKey, a1.innerKey + 16);
    Bytes expect = *B().u16(1)
                        .u32(0x1234)
                        .u32(Id().dwLoginConst)
                        .u32(Id().dwAppId)
                        .u32(Id().wVersion)
                        .u32(10001)
                        .u32(1700000000)
                        .u32(a1.dwClientIP)  // the stored value written as a big-endian number
                        .u8(1)
                        .raw(hash)
                        .raw(inner)
                        .u16(0);
    // 2 + 7 * 4 + 1 + 16 + 16 + 2 = 65 bytes. This ties the constant to the layout: adding a field
    // without adjusting it fails here.
    ASSERT_EQ(expect.size(), kSLA1PlainLen);
    // Comparing plaintext keeps the test independent of the padding that encryption adds.
    EXPECT_EQ(Tea(Of(sealed), key), expect);
}

// The three switches that decide which TLVs the inner pack gets, and the types expected for them.
struct InnerCase {
    const char* name;
    bool tgt, uinKnown, cid;
    std::vector<uint16_t> types;
};

void PrintTo(const InnerCase& c, std::ostream* os) { *os << c.name; }

class InnerPack : public ::testing::TestWithParam<InnerCase> {};

TEST_P(InnerPack, TlvsInOrderWithTheirValues) {
    const InnerCase& c = GetParam();
    tag_sl_inner_pack p;
    p.bWithTGT = c.tgt;
    // The ticket is filled in for all cases. It must appear as TLV 7 only when bWithTGT is set, so
    // a non-empty buffer alone does not bring it in.
    p.bufTGT.Assign("TGT!", 4);
    p.bUinKnown = c.uinKnown;
    Bytes cid(32);
    for (size_t i = 0; i < cid.size(); ++i) cid[i] = uint8_t(i + 1);
    if (c.cid) p.bufComputerId.Assign(cid.data(), 32);
    p.dwServerTime = 0x01020304;
    const uint8_t ip[4] = {10, 1, 2, 3};
    // Stores the address as network-order bytes in memory, whatever the machine's byte order.
    std::memcpy(&p.dwClientIP, ip, 4);
    p.wClientPort = 4000;
    p.dwTlv28Value = 512;
    uint8_t key[16] = {1};
    tag_st_buf sealed;
    ASSERT_TRUE(SealInnerPack(p, key, sealed));
    auto tlvs = Split(Tea(Of(sealed), key));
    EXPECT_EQ(Types(tlvs), c.types);
    for (auto& [t, v] : tlvs) {
        if (t == 7) {
            EXPECT_EQ(v, (Bytes{'T', 'G', 'T', '!'}));
        }
        if (t == 31) {
            // Without a computer id the TLV is still written, with 32 zero bytes in its place, so
            // its value keeps its length of 34.
            EXPECT_EQ(v, *B().u16(1).raw(c.cid ? cid : Bytes(32, 0)));
        }
        if (t == 23) {
            // Here the address appears as 10, 1, 2, 3, its stored bytes unchanged, while the port
            // is a big-endian number: 4000 becomes 0F A0.
            EXPECT_EQ(v, *B().u16(1).u32(0x01020304).raw({10, 1, 2, 3}).u16(4000).u16(0));
        }
        if (t == 21) {
            EXPECT_EQ(v, Bytes(GetClientBlock21(), GetClientBlock21() + kSLClientBlockLen));
        }
        if (t == 28) {
            EXPECT_EQ(v, *B().u16(1).u32(512).u16(0));
        }
    }
}

// TLV 31 depends on whether the uin is known, not on whether there is an id: "noComputerId" still
// has it and "email" does not.
INSTANTIATE_TEST_SUITE_P(Cases, InnerPack,
                         ::testing::Values(InnerCase{"password", false, true, true, {31, 23, 21, 28}},
                                           InnerCase{"noComputerId", false, true, false, {31, 23, 21, 28}},
                                           InnerCase{"email", false, false, false, {23, 21, 28}},
                                           InnerCase{"ticket", true, true, true, {7, 31, 23, 21, 28}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty id is replaced by zeros, but one of five bytes is neither padded nor sent.
TEST(SignInRequests, ComputerIdOfWrongLengthIsRefused) {
    tag_sl_inner_pack p;
    p.bUinKnown = true;
    p.bufComputerId.Assign("short", 5);
    CByteBuffer plain;
    EXPECT_FALSE(EncodeInnerPack(p, plain));
}

TEST(SignInRequests, Tlv2ValueRoundTrip) {
    tag_st_buf answer, data, a2, d2;
    answer.Assign("7Kq2", 4);
    data.Assign("\xAB\xCD", 2);
    CByteBuffer v;
    ASSERT_TRUE(EncodeTlv2Value(answer, data, v));
    EXPECT_EQ(Of(v), *B().u16(1).u16(4).str("7Kq2").u16(2).u8(0xAB).u8(0xCD));
    ASSERT_TRUE(DecodeTlv2Value(v.GetData(), v.GetLength(), a2, d2));
    EXPECT_EQ(Of(a2), Of(answer));
    EXPECT_EQ(Of(d2), Of(data));
    // The value has 2 + 2 + 4 + 2 + 2 = 12 bytes, so lengths 0 to 11 are tried. Both parts are
    // required in full; there is no partial success.
    for (uint32_t cut = 0; cut < v.GetLength(); ++cut)
        EXPECT_FALSE(DecodeTlv2Value(v.GetData(), cut, a2, d2)) << cut;
}

TEST(SignInRequests, ChangeStatusAndUinListBodies) {
    CChangeStatusCodec status;
    tag_pt_changestatus_rq* rq = tag_pt_changestatus_rq::CreateInstance();
    EXPECT_EQ(rq->wCmd, CMD_CS_CHANGESTATUS);
    rq->cStatus = 40;
    rq->dwFlags = 5;
    rq->strStatusText = "\xE5\xBF\x99 busy";  // UTF-8 of a CJK character and " busy"
    // The text length counts UTF-8 bytes, not characters: 3 for the first character and 5 for "
    // busy" make 8. The status takes one byte here, where TLV 16 of the sign-in request uses two.
    EXPECT_EQ(Encode(status, rq), *B().u8(40).u16(0).u16(0).u32(5).u16(8).str("\xE5\xBF\x99 busy"));

    CGetUinListCodec list;
    tag_pt_getuinlist_rq* l = tag_pt_getuinlist_rq::CreateInstance();
    EXPECT_EQ(l->wCmd, CMD_CS_GETUINLIST);
    l->dwListSeq = 7;
    l->dwListTime = 0x65000000;
    l->wPageNum = 3;
    // 11 bytes. The sequence and time tell the service which version of the list is already held,
    // and the page number comes last.
    EXPECT_EQ(Encode(list, l), *B().u8(1).u32(7).u32(0x65000000).u16(3));
}

TEST(SignInRequests, SealRequestAndItsLengthByte) {
    MsgSealCryptoCodec codec;
    tag_pt_msgcrptyo_rq* rq = tag_pt_msgcrptyo_rq::CreateInstance();
    EXPECT_EQ(rq->wCmd, CMD_CS_SERVERSEALCRYPT);
    rq->cType = 2;
    rq->cKeyVer = 1;
    rq->bufKey.Assign("0123456789ABCDEFGHIJKLMN", 24);
    // The third byte is 1 when a key is sent and 0 when there is none, as the next request shows.
    EXPECT_EQ(Encode(codec, rq), *B().u8(2).u8(1).u8(1).u8(24).str("0123456789ABCDEFGHIJKLMN"));

    tag_pt_msgcrptyo_rq* empty = tag_pt_msgcrptyo_rq::CreateInstance();
    // An untouched request goes out with type 1 and key version 1.
    EXPECT_EQ(Encode(codec, empty), *B().u8(1).u8(1).u8(0).u8(0));

    // A key the length byte cannot describe is refused, not written with a cut length.
    tag_pt_msgcrptyo_rq* big = tag_pt_msgcrptyo_rq::CreateInstance();
    // 300 is 0x12C; cut to one byte it would claim 44 bytes.
    Bytes key(300, 0x11);
    big->bufKey.Assign(key.data(), int(key.size()));
    CByteBuffer out;
    EXPECT_FALSE(codec.Encode(big, out));
    // Released by hand, because the Encode helper expects success and is not used here.
    big->UnlockRelease();
}

// ---- replies ----

Bytes FullLoginReply() {
    // A reply with all the TLVs the login codec reads, in no numeric order. It mixes session data
    // with an error text, which no real outcome needs, so that a single decode can cover each
    // field.
    Bytes key(16, 0x5A), ticketKey(16, 0x6B), cid(32, 0x7C);
    return *B().u8(0)
                .tlv(9, B().u16(1).raw(key))
                .tlv(7, Bytes{'T', 'G', 'T'})
                .tlv(11, Bytes{'S', 'T'})
                .tlv(20, B().u16(1).u16(90))
                .tlv(22, ticketKey)
                .tlv(29, B().u16(1).u32(77).u16(2).u8(8).u8(9))
                .tlv(12, B().u16(1).u16(1).u32(0).raw({127, 0, 0, 2}).u16(8443))
                .tlv(10, B().u16(1).u16(6).u16(5).str("wrong"))
                .tlv(17, B().u16(1).u16(4).str("code"))
                .tlv(18, B().u16(1).u16(3).str("v18"))
                .tlv(13, B().u16(1).u32(0xCAFE))
                .tlv(5, B().u16(1).u32(10001))
                .tlv(31, B().u16(1).raw(cid))
                .tlv(32, Bytes{3, 2})
                .tlv(37, Bytes{'i', 'n', 'f', 'o'});
}

TEST(SignInReplies, LoginReplyCarriesEveryField) {
    CSLLoginCodec codec;
    Decoded<stateLessLoginRs> d;
    Decode(codec, FullLoginReply(), d);
    ASSERT_TRUE(d.ok);
    // A reference into the record that d holds, so d has to stay in scope for the rest of the
    // test.
    const stateLessLoginRs& rs = *d.rs;
    EXPECT_EQ(rs.cResult, 0);
    EXPECT_EQ(Of(rs.bufSessionKey), Bytes(16, 0x5A));
    EXPECT_EQ(Of(rs.bufTGT), (Bytes{'T', 'G', 'T'}));
    EXPECT_EQ(Of(rs.bufST), (Bytes{'S', 'T'}));
    EXPECT_EQ(rs.wHelloInterval, 90);
    EXPECT_EQ(Of(rs.bufTicketKey), Bytes(16, 0x6B));
    EXPECT_EQ(rs.dwTlv29Value, 77u);
    EXPECT_EQ(Of(rs.bufTlv29), (Bytes{8, 9}));
    EXPECT_EQ(rs.wConnectType, 1);
    const uint8_t ip[4] = {127, 0, 0, 2};
    uint32_t stored;
    // The address is kept as its network-order bytes in memory. Building the expected value by
    // memcpy makes the comparison hold on any byte order.
    std::memcpy(&stored, ip, 4);
    EXPECT_EQ(rs.dwRedirectIP, stored);
    EXPECT_EQ(rs.wRedirectPort, 8443);
    EXPECT_EQ(rs.wErrCode, 6);
    EXPECT_EQ(U8(rs.strErrText), "wrong");
    EXPECT_EQ(U8(rs.strValidateText), "code");
    EXPECT_EQ(Of(rs.bufTlv18), (Bytes{'v', '1', '8'}));
    EXPECT_EQ(rs.dwInstanceId, 0xCAFEu);
    EXPECT_EQ(rs.dwUin, 10001u);
    EXPECT_EQ(Of(rs.bufComputerId), Bytes(32, 0x7C));
    EXPECT_EQ(Of(rs.bufTlv32), (Bytes{3, 2}));
    EXPECT_EQ(Of(rs.bufLoginInfo), (Bytes{'i', 'n', 'f', 'o'}));
    // HasTlv also tells an absent TLV from one whose value happens to be zero or empty.
    for (uint16_t t : {9, 7, 11, 20, 22, 29, 12, 10, 17, 18, 13, 5, 31, 32, 37}) EXPECT_TRUE(rs.HasTlv(t)) << t;
}

// A reply body and what must be left in the record after it. In the failing cases the fields show
// how far decoding got.
struct ReplyCase {
    const char* name;
    Bytes body;
    bool ok;
    bool hasKey;        // TLV 9 read
    uint16_t interval;  // TLV 20 as read (0 when not)
    uint32_t uin;       // TLV 5 as read
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class LoginReplyTlvs : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(LoginReplyTlvs, UnknownOverlongAndTruncated) {
    const ReplyCase& c = GetParam();
    // Has to exist before the decode, as the log lines counted below are written during it.
    testsupport::LogCapture log;
    CSLLoginCodec codec;
    Decoded<stateLessLoginRs> d;
    Decode(codec, c.body, d);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(codec.IsOK(), c.ok);
    EXPECT_EQ(d.rs->HasTlv(9), c.hasKey);
    if (c.hasKey) {
        EXPECT_EQ(Of(d.rs->bufSessionKey), Bytes(16, 0x11));
    }
    EXPECT_EQ(d.rs->wHelloInterval, c.interval);
    EXPECT_EQ(d.rs->dwUin, c.uin);
    int broken = 0;
    for (auto& l : log.Lines()) broken += l.text == "===== -> BrokenCodec Fail! <- =====";
    // A failed decode writes the line eleven times. A body that just ends early counts as good and
    // must not write it at all.
    EXPECT_EQ(broken, c.ok ? 0 : 11);
}

// 18 bytes: the leading u16 and a key of 16. The overlong case adds 4 more to it.
Bytes Key9() { return *B().u16(1).raw(Bytes(16, 0x11)); }
Bytes Tlv20(uint16_t v) { return *B().u16(1).u16(v); }
Bytes Tlv5(uint32_t v) { return *B().u16(1).u32(v); }

// Two kinds of damage are told apart. A TLV whose length runs past the body ends the walk quietly:
// "truncatedLast" claims 40 bytes with 2 present, so the interval stays 0 and the decode succeeds.
// A complete TLV with a wrong inner size fails and stops there: in "shortSessionKey" the 63 read
// before is kept, but the uin after it stays 0. Surplus bytes in a known TLV are skipped by its
// length.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginReplyTlvs,
    ::testing::Values(
        ReplyCase{"resultOnly", {0}, true, false, 0, 0},
        ReplyCase{"empty", {}, false, false, 0, 0},
        ReplyCase{"unknownSkipped", *B().u8(0).tlv(9, Key9()).tlv(99, Bytes{1, 2, 3}).tlv(20, Tlv20(30)), true, true,
                  30, 0},
        ReplyCase{"unknownEmpty", *B().u8(0).tlv(0x7FFF, Bytes{}).tlv(5, Tlv5(42)), true, false, 0, 42},
        ReplyCase{"overlongKnown",
                  *B().u8(0).tlv(9, B().raw(Key9()).u32(0xDEADBEEF)).tlv(20, B().raw(Tlv20(45)).u8(7)).tlv(5, Tlv5(9)),
                  true, true, 45, 9},
        ReplyCase{"truncatedLast", *B().u8(0).tlv(9, Key9()).u16(20).u16(40).u16(1), true, true, 0, 0},
        ReplyCase{"truncatedHeader", *B().u8(0).tlv(20, Tlv20(61)).u8(0), true, false, 61, 0},
        ReplyCase{"lengthPastEnd", *B().u8(0).tlv(20, Tlv20(62)).u16(5).u16(0xFFFF).u32(1), true, false, 62, 0},
        ReplyCase{"shortSessionKey", *B().u8(0).tlv(20, Tlv20(63)).tlv(9, B().u16(1).raw(Bytes(10, 0x11))).tlv(5, Tlv5(3)),
                  false, false, 63, 0},
        ReplyCase{"shortTicketKey", *B().u8(0).tlv(5, Tlv5(4)).tlv(22, Bytes(15, 1)), false, false, 0, 4},
        ReplyCase{"longTicketKey", *B().u8(0).tlv(22, Bytes(17, 1)), false, false, 0, 0},
        ReplyCase{"shortComputerId", *B().u8(0).tlv(31, B().u16(1).raw(Bytes(31, 1))), false, false, 0, 0},
        ReplyCase{"textPastValue", *B().u8(0).tlv(10, B().u16(1).u16(6).u16(9).str("abc")), false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignInReplies, PingReplyTokenAddressErrorAndRedirect) {
    CSLPingCodec codec;
    Bytes body = *B().u8(0)
                      .tlv(1, Bytes{'t', 'o', 'k'})
                      .tlv(23, B().u16(1).u32(1700000123).raw({192, 168, 1, 9}).u16(51000).u16(2).u8(1).u8(2))
                      .tlv(10, B().u16(1).u16(10).u16(4).str("busy"))
                      .tlv(12, B().u16(1).u16(0).u32(5).raw({127, 0, 0, 1}).u16(0));
    Decoded<stateLessPingRs> d;
    Decode(codec, body, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(Of(d.rs->bufToken), (Bytes{'t', 'o', 'k'}));
    EXPECT_EQ(d.rs->dwServerTime, 1700000123u);
    // Looks at the field's bytes in memory, which must be in network order on any machine.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&d.rs->dwClientIP), reinterpret_cast<uint8_t*>(&d.rs->dwClientIP) + 4),
              (Bytes{192, 168, 1, 9}));
    EXPECT_EQ(d.rs->wClientPort, 51000);
    // The u16 in front of these two bytes is their count and is not part of them.
    EXPECT_EQ(Of(d.rs->bufTlv23Extra), (Bytes{1, 2}));
    EXPECT_EQ(d.rs->wErrCode, 10);
    EXPECT_EQ(U8(d.rs->strErrText), "busy");
    EXPECT_EQ(d.rs->wConnectType, 0);
    EXPECT_EQ(d.rs->dwRedirectValue, 5u);
    EXPECT_EQ(d.rs->wRedirectPort, 0);

    // Every cut of the body inside its TLVs still decodes: the walk ends quietly.
    for (size_t cut = 1; cut < body.size(); ++cut) {
        Decoded<stateLessPingRs> part;
        Decode(codec, Bytes(body.begin(), body.begin() + ptrdiff_t(cut)), part);
        EXPECT_TRUE(part.ok) << cut;
    }
}

// Where the ping reply goes on to read the counted bytes after the port, the hello stops at the
// count, so fields before it must still come out right.
TEST(SignInReplies, HelloReplyReadsTheShortTlv23) {
    CHelloCodec codec;
    // The hello's TLV 23 ends after the u16 count: its bytes are not read.
    Bytes body = *B().u8(0).tlv(20, Tlv20(150)).tlv(23, B().u16(1).u32(99).raw({1, 2, 3, 4}).u16(7).u16(0));
    Decoded<tag_pt_hello_rs> d;
    Decode(codec, body, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rs->cResult, 0);
    EXPECT_EQ(d.rs->wHelloInterval, 150);
    EXPECT_EQ(d.rs->dwServerTime, 99u);
    EXPECT_EQ(d.rs->wClientPort, 7);
    EXPECT_TRUE(d.rs->HasTlv(23));

    Decoded<tag_pt_hello_rs> tick;
    // The result byte alone is a complete body. Decoding succeeds although the result is 1, since
    // ok speaks of the form and cResult of the answer.
    Decode(codec, Bytes{1}, tick);
    EXPECT_TRUE(tick.ok);
    EXPECT_EQ(tick.rs->cResult, 1);
    EXPECT_FALSE(tick.rs->HasTlv(20));
}

TEST(SignInReplies, ChangeStatusReplyIsOneByte) {
    CChangeStatusCodec codec;
    Decoded<tag_pt_changestatus_rs> d;
    // Any single byte decodes; whether it is the accepting 0x30 is for the caller to judge. Just
    // the missing byte is an error.
    Decode(codec, Bytes{kChangeStatusAccepted}, d);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.rs->cResult, 0x30);
    Decoded<tag_pt_changestatus_rs> none;
    Decode(codec, Bytes{}, none);
    EXPECT_FALSE(none.ok);
}

// A header of 20 bytes, then 6 bytes per entry: the uin, its kind and a zero. The total count is
// fixed at 5 whatever is passed, so it need not match the entries of one page.
Bytes UinPage(uint16_t total, uint16_t page, const std::vector<std::pair<uint32_t, uint8_t>>& uins) {
    B b;
    b.u8(9).u8(0).u32(5).u32(77).u32(1700000000).u16(total).u16(page).u16(uint16_t(uins.size()));
    for (auto& [u, k] : uins) b.u32(u).u8(k).u8(0);
    return *b;
}

TEST(SignInReplies, UinListPageAndItsFaults) {
    CGetUinListCodec codec;
    // Page 1 of 2 with three entries, 38 bytes in all. The total of 5 covers more than this page
    // holds.
    Bytes page = UinPage(2, 1, {{10002, 1}, {10003, 10}, {500001, 4}});
    Decoded<tag_pt_getuinlist_rs> d;
    Decode(codec, page, d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rs->cResult, 0);
    EXPECT_EQ(d.rs->dwTotalCount, 5u);
    EXPECT_EQ(d.rs->dwListSeq, 77u);
    EXPECT_EQ(d.rs->wTotalPages, 2);
    EXPECT_EQ(d.rs->wPageNum, 1);
    ASSERT_EQ(d.rs->vecUins.size(), 3u);
    EXPECT_EQ(d.rs->vecUins[2]->dwUin, 500001u);
    EXPECT_EQ(d.rs->vecUins[2]->cKind, 4);

    // Result 1 (unchanged) ends the body.
    Decoded<tag_pt_getuinlist_rs> same;
    // The result is the second byte, so {0, 1} reads as result 1 and not as 0.
    Decode(codec, Bytes{0, 1}, same);
    EXPECT_TRUE(same.ok);
    EXPECT_EQ(same.rs->cResult, 1);

    // Every cut of a page fails; a count far above the entries present fails too.
    for (size_t cut = 0; cut < page.size(); ++cut) {
        Decoded<tag_pt_getuinlist_rs> part;
        Decode(codec, Bytes(page.begin(), page.begin() + ptrdiff_t(cut)), part);
        EXPECT_FALSE(part.ok) << cut;
    }
    Bytes lying = UinPage(1, 1, {{1, 1}});
    lying[lying.size() - 8] = 0xFF;  // n = 0xFF01
    // With both bytes set the count is 0xFFFF. It promises 65535 entries while six bytes follow,
    // so the decoder has to check against the bytes left and not trust the count.
    lying[lying.size() - 7] = 0xFF;
    Decoded<tag_pt_getuinlist_rs> big;
    Decode(codec, lying, big);
    EXPECT_FALSE(big.ok);

    // Pages collected on the request keep their records alive.
    tag_pt_getuinlist_rq* rq = tag_pt_getuinlist_rq::CreateInstance();
    // The request takes a reference of its own, so the count rises from 1 to 2. Releasing the
    // request gives it back, and the one held by d remains.
    rq->AppendPage(d.rs);
    EXPECT_EQ(d.rs->RefCount(), 2);
    ASSERT_EQ(rq->GetPages().size(), 1u);
    rq->UnlockRelease();
    EXPECT_EQ(d.rs->RefCount(), 1);
}

// A kick-out body, whether it must decode, and the kind and text expected.
struct KickCase {
    const char* name;
    Bytes body;
    bool ok;
    uint8_t kind;
    std::string text;
};

void PrintTo(const KickCase& c, std::ostream* os) { *os << c.name; }

class KickoutReply : public ::testing::TestWithParam<KickCase> {};

TEST_P(KickoutReply, KindsAndTheirTexts) {
    const KickCase& c = GetParam();
    CServerKickoutCodec codec;
    Decoded<tag_pt_serverkickout_rs> d;
    Decode(codec, c.body, d);
    EXPECT_EQ(d.ok, c.ok);
    // Checked for failing bodies as well: the kind comes first and is already read when a later
    // part is missing.
    EXPECT_EQ(d.rs->cKind, c.kind);
    if (c.ok) {
        EXPECT_EQ(U8(d.rs->strText), c.text);
        // The second value keeps its bytes in the order received, unlike numbers that are turned
        // into host order, so it is compared in memory.
        const uint8_t stored[4] = {0xA1, 0xA2, 0xA3, 0xA4};
        EXPECT_EQ(std::memcmp(&d.rs->dwValue2, stored, 4), 0);
    }
}

// The two 4-byte values that close the body whatever its kind.
const Bytes kTail = {0, 0, 0, 1, 0xA1, 0xA2, 0xA3, 0xA4};

// Kinds 0 and 1 have a text with a one-byte length. Kind 2 has 8 bytes first and then a two-byte
// length, and kind 7 goes straight to the closing values. The failing bodies break one rule each:
// a length of 200 with 5 bytes present, 4 of the 8 closing bytes, and 6 of the 8 bytes of kind 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, KickoutReply,
    ::testing::Values(
        KickCase{"kind0", *B().u8(0).u8(3).str("bye").raw(kTail), true, 0, "bye"},
        KickCase{"kind1Utf8", *B().u8(1).u8(6).str("\xE4\xBD\xA0\xE5\xA5\xBD").raw(kTail), true, 1,
                 "\xE4\xBD\xA0\xE5\xA5\xBD"},
        KickCase{"kind2", *B().u8(2).raw(Bytes(8, 0xEE)).u16(5).str("later").raw(kTail), true, 2, "later"},
        KickCase{"otherKindNoText", *B().u8(7).raw(kTail), true, 7, ""},
        KickCase{"textPastEnd", *B().u8(1).u8(200).str("short"), false, 1, ""},
        KickCase{"valuesMissing", *B().u8(0).u8(2).str("ab").u32(1), false, 0, ""},
        KickCase{"kind2Short", *B().u8(2).raw(Bytes(6, 0)), false, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignInReplies, SealReplyLengthsAreBounded) {
    MsgSealCryptoCodec codec;
    Bytes sealed(24, 0x42);
    Decoded<tag_pt_msgcrptyo_rs> d;
    // Type, result, one more byte, key version, length, then the key.
    Decode(codec, *B().u8(1).u8(0).u8(0).u8(1).u8(24).raw(sealed), d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rs->cType, 1);
    EXPECT_EQ(d.rs->cKeyVer, 1);
    EXPECT_EQ(Of(d.rs->bufKey), sealed);

    Decoded<tag_pt_msgcrptyo_rs> refused;
    // A result other than 0 ends the body after two bytes, and the key stays empty.
    Decode(codec, Bytes{2, 3}, refused);
    EXPECT_TRUE(refused.ok);
    EXPECT_EQ(refused.rs->cResult, 3);
    EXPECT_TRUE(refused.rs->bufKey.IsEmpty());

    Decoded<tag_pt_msgcrptyo_rs> zero;
    // A key length of 0 is well formed; the caller has to check for an empty key itself.
    Decode(codec, Bytes{2, 0, 0, 1, 0}, zero);
    EXPECT_TRUE(zero.ok);
    EXPECT_TRUE(zero.rs->bufKey.IsEmpty());

    // A length byte beyond the bytes that follow fails; so does every cut.
    Bytes full = *B().u8(2).u8(0).u8(0).u8(1).u8(16).raw(Bytes(16, 7));
    // The body has 21 bytes. The cut at 2 leaves {2, 0}, which fails although {2, 3} passed above:
    // with result 0 the rest is required.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        Decoded<tag_pt_msgcrptyo_rs> part;
        Decode(codec, Bytes(full.begin(), full.begin() + ptrdiff_t(cut)), part);
        EXPECT_FALSE(part.ok) << cut;
    }
}

}  // namespace
