#pragma once
// Records and codecs of the sign-in and session commands: the stateless ping
// and login (password and ticket), the keep-alive hello and logout, status
// change, the paged uin list, the server's kick-out message and the
// message-database key exchange. The stateless commands carry TLVs
// (u16 type, u16 length, value); integers are big-endian, an IPv4 address
// "as stored" keeps its network-order bytes in a u32.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CMD_CS_PINGSERVER = 0x802,
    CMD_CS_LOGIN = 0x803,
    CMD_CS_AUTOLOGIN = 0x804,  // ticket login
    CMD_CS_HELLO = 0x805,
    CMD_CS_LOGOUT = 0x806,
    CMD_CS_CHANGESTATUS = 13,
    CMD_CS_GETUINLIST = 235,
    CMD_CS_SERVERSEALCRYPT = 300,
};

// System-message sub-command of the server's kick-out (pushes 23 and 206).
constexpr uint16_t SYSMSG_SERVER_KICKOUT = 48;

constexpr uint32_t kSLKeyLen = 16;          // session key, ticket key, inner and round keys
constexpr uint32_t kSLComputerIdLen = 32;   // TLV 31
constexpr uint32_t kSLClientBlockLen = 48;  // TLV 21
constexpr uint32_t kSLA1PlainLen = 65;      // the A1 block before enciphering
constexpr uint8_t kChangeStatusAccepted = 0x30;

// Result bytes of the stateless replies.
enum : uint8_t {
    SL_RESULT_OK = 0,
    SL_RESULT_REDIRECT = 1,
    SL_RESULT_ERROR = 2,      // TLV 10 carries the server's code and text
    SL_RESULT_VALIDATE = 3,   // TLV 17 carries the validate-code text
    SL_RESULT_UIN_GIVEN = 5,  // TLV 5 carries the account number
    SL_RESULT_UNSUPPORTED = 255,
};

// Server codes of TLV 10.
enum : uint16_t {
    SL_ERR_ACCOUNT_UNKNOWN = 1,
    SL_ERR_ACCOUNT_LIMITED = 2,
    SL_ERR_ACCOUNT_INACTIVE = 3,
    SL_ERR_ACCOUNT_FROZEN = 4,
    SL_ERR_TICKET = 5,
    SL_ERR_PASSWORD = 6,
    SL_ERR_VALIDATE_CODE = 7,
    SL_ERR_UNSUPPORTED = 8,
    SL_ERR_VERSION = 9,
    SL_ERR_BUSY = 10,
    SL_ERR_MAINTENANCE = 11,
};

// Values of TLV 24 (u16 1; sign-in constant; application id; version
// number; uin; u16 0; u16 n; n bytes). Defaults from the client identity.
struct tag_sl_tlv24 {
    tag_sl_tlv24();
    uint16_t wVer = 1;
    uint32_t dwLoginConst = 0;
    uint32_t dwAppId = 0;
    uint32_t dwVersion = 0;
    uint32_t dwUin = 0;
    uint16_t wReserved = 0;
    tag_st_buf bufExtra;
};

// Values of TLV 25 (u16 1; sign-in constant; application id; version
// number; u16 n; n bytes).
struct tag_sl_tlv25 {
    tag_sl_tlv25();
    uint16_t wVer = 1;
    uint32_t dwLoginConst = 0;
    uint32_t dwAppId = 0;
    uint32_t dwVersion = 0;
    tag_st_buf bufExtra;
};

// Which TLV types a reply carried in a well-formed value (types below 64).
struct tag_sl_tlv_seen {
    bool HasTlv(uint16_t type) const { return type < 64 && (u64TlvSeen >> type & 1) != 0; }
    void MarkTlv(uint16_t type) {
        if (type < 64) u64TlvSeen |= uint64_t(1) << type;
    }
    uint64_t u64TlvSeen = 0;
};

// ---- ping 0x802 ----

struct st_ping : tag_pt_cs_rq {
    static st_ping* CreateInstance();
    tag_sl_tlv24 tlv24;
};

struct stateLessPingRs : tag_pt_cs_rs, tag_sl_tlv_seen {
    static stateLessPingRs* CreateInstance();
    uint8_t cResult = 0;
    tag_st_buf bufToken;  // TLV 1
    // TLV 23
    uint32_t dwServerTime = 0;
    uint32_t dwClientIP = 0;  // as stored
    uint16_t wClientPort = 0;
    tag_st_buf bufTlv23Extra;
    // TLV 10
    uint16_t wErrCode = 0;
    tag_st_stru16 strErrText;
    // TLV 12
    uint16_t wConnectType = 0;
    uint32_t dwRedirectValue = 0;
    uint32_t dwRedirectIP = 0;  // as stored
    uint16_t wRedirectPort = 0;
};

// ---- login 0x803 / ticket login 0x804 ----

struct stateLessLoginRq : tag_pt_cs_rq {
    static stateLessLoginRq* CreateInstance();
    tag_st_buf bufTlv6;  // the enciphered A1 block (password login)
    tag_st_buf bufTlv11;  // the service ticket (ticket login)
    tag_sl_tlv24 tlv24;
    tag_st_buf bufTlv1;  // the ping reply's token
    tag_sl_tlv25 tlv25;
    tag_st_buf bufTlv26;  // inner pack under the inner key (password login)
    tag_st_buf bufTlv27;  // inner pack under the ticket key (ticket login)
    // TLV 2, written only when both blobs are set.
    uint16_t wTlv2Ver = 1;
    tag_st_buf bufTlv2Answer;
    tag_st_buf bufTlv2Data;
    // TLV 4, written only when the text is set.
    uint16_t wTlv4Ver = 0;
    tag_st_str strTlv4Account;  // UTF-8
    // TLV 16
    uint16_t wTlv16Ver = 1;
    uint16_t wStatus = 10;
    // TLV 31, outer form
    uint16_t wTlv31Ver = 0;
    tag_st_buf bufTlv31;
    tag_st_buf bufTlv51;  // written only when set
};

struct stateLessLoginRs : tag_pt_cs_rs, tag_sl_tlv_seen {
    static stateLessLoginRs* CreateInstance();
    uint8_t cResult = 0;
    tag_st_buf bufSessionKey;  // TLV 9, 16 bytes
    tag_st_buf bufTGT;         // TLV 7
    tag_st_buf bufST;          // TLV 11
    uint16_t wHelloInterval = 0;  // TLV 20
    tag_st_buf bufTicketKey;   // TLV 22, 16 bytes
    // TLV 29 (kept, not used)
    uint32_t dwTlv29Value = 0;
    tag_st_buf bufTlv29;
    // TLV 12
    uint16_t wConnectType = 0;
    uint32_t dwRedirectValue = 0;
    uint32_t dwRedirectIP = 0;  // as stored
    uint16_t wRedirectPort = 0;
    // TLV 10
    uint16_t wErrCode = 0;
    tag_st_stru16 strErrText;
    tag_st_stru16 strValidateText;  // TLV 17
    tag_st_buf bufTlv18;            // TLV 18 (kept, not used)
    uint32_t dwInstanceId = 0;      // TLV 13
    uint32_t dwUin = 0;             // TLV 5
    tag_st_buf bufComputerId;       // TLV 31, 32 bytes
    tag_st_buf bufTlv32;            // TLV 32 (kept, not used)
    tag_st_buf bufLoginInfo;        // TLV 37
};

// The A1 block of a password login, enciphered under the salted key into TLV 6.
struct tag_sl_a1_block {
    tag_sl_a1_block();
    uint16_t wVer = 1;
    uint32_t dwRandom = 0;
    uint32_t dwLoginConst = 0;
    uint32_t dwAppId = 0;
    uint32_t dwVersion = 0;
    uint32_t dwUin = 0;
    uint32_t dwServerTime = 0;
    uint32_t dwClientIP = 0;  // as stored; written as a big-endian number of this value
    uint8_t cOne = 1;
    uint8_t pwdHash[16] = {};
    uint8_t innerKey[16] = {};
    uint16_t wTail = 0;
};

// The TLVs enciphered into TLV 26 (inner key) or TLV 27 (ticket key), in
// order: 7 (ticket login), 31 inner form (uin known), 23, 21, 28.
struct tag_sl_inner_pack {
    bool bWithTGT = false;
    tag_st_buf bufTGT;
    bool bUinKnown = false;
    tag_st_buf bufComputerId;  // 32 bytes; empty writes 32 zero bytes
    uint32_t dwServerTime = 0;
    uint32_t dwClientIP = 0;  // as stored
    uint16_t wClientPort = 0;
    uint32_t dwTlv28Value = 1;  // 512 when the sign-in flag is set
};

// MD5 of (password hash, uin as a 64-bit big-endian number).
void MakeSaltedKey(const uint8_t pwdHash[16], uint64_t uin, uint8_t out[16]);
// The fixed 48-byte client block of TLV 21.
const uint8_t* GetClientBlock21();

bool EncodeA1Block(const tag_sl_a1_block& a1, CByteBuffer& plain);
// Writes the plain block and enciphers it with padded TEA under the key.
bool SealA1Block(const tag_sl_a1_block& a1, const uint8_t key[16], tag_st_buf& out);
bool EncodeInnerPack(const tag_sl_inner_pack& pack, CByteBuffer& plain);
bool SealInnerPack(const tag_sl_inner_pack& pack, const uint8_t key[16], tag_st_buf& out);
// The value of TLV 2 as one buffer (u16 1; u16 n; answer; u16 m; data) and back.
bool EncodeTlv2Value(const tag_st_buf& answer, const tag_st_buf& data, CByteBuffer& out);
bool DecodeTlv2Value(const uint8_t* p, uint32_t n, tag_st_buf& answer, tag_st_buf& data);

// ---- hello 0x805, logout 0x806 ----

struct tag_pt_hello_rq : tag_pt_cs_rq {
    static tag_pt_hello_rq* CreateInstance();  // command 0x805
    tag_sl_tlv25 tlv25;
};

struct tag_pt_hello_rs : tag_pt_cs_rs, tag_sl_tlv_seen {
    static tag_pt_hello_rs* CreateInstance();
    uint8_t cResult = 0;
    uint16_t wHelloInterval = 0;  // TLV 20
    // TLV 23 (short form)
    uint32_t dwServerTime = 0;
    uint32_t dwClientIP = 0;  // as stored
    uint16_t wClientPort = 0;
};

// ---- change status 13 ----

struct tag_pt_changestatus_rq : tag_pt_cs_rq {
    static tag_pt_changestatus_rq* CreateInstance();  // command 13
    uint8_t cStatus = 10;
    uint16_t wReserved1 = 0;
    uint16_t wReserved2 = 0;
    // 0, 1 normal camera, 5 face-tracking camera
    uint32_t dwFlags = 0;
    tag_st_stru16 strStatusText;  // written as UTF-8
    // Kept for the reply, not sent: 1 status change, 2 camera report.
    uint8_t cKind = 1;
    uint32_t dwCamera = 0;
};

struct tag_pt_changestatus_rs : tag_pt_cs_rs {
    static tag_pt_changestatus_rs* CreateInstance();
    uint8_t cResult = 0;  // 0x30 = accepted
};

// ---- uin list 235 ----

struct tag_pt_uin_info {
    uint32_t dwUin = 0;
    uint8_t cKind = 0;  // 1 and 10 buddies, 4 groups
    uint8_t cFlag = 0;
};

struct tag_pt_getuinlist_rs : tag_pt_cs_rs {
    static tag_pt_getuinlist_rs* CreateInstance();
    uint8_t cReserved = 0;
    uint8_t cResult = 0;  // 0 a page follows, 1 unchanged
    uint32_t dwTotalCount = 0;
    uint32_t dwListSeq = 0;
    uint32_t dwListTime = 0;
    uint16_t wTotalPages = 0;
    uint16_t wPageNum = 0;
    pt_ar<tag_pt_uin_info> vecUins;
};

struct tag_pt_getuinlist_rq : tag_pt_cs_rq {
    static tag_pt_getuinlist_rq* CreateInstance();  // command 235
    ~tag_pt_getuinlist_rq() override;
    uint8_t cType = 1;
    uint32_t dwListSeq = 0;
    uint32_t dwListTime = 0;
    uint16_t wPageNum = 1;

    // The pages received so far (each held with a reference).
    void AppendPage(tag_pt_getuinlist_rs* pPage);
    const std::vector<tag_pt_getuinlist_rs*>& GetPages() const { return m_pages; }

private:
    std::vector<tag_pt_getuinlist_rs*> m_pages;
};

// ---- kick-out (system message 48) ----

struct tag_pt_serverkickout_rs : tag_pt_cs_rs {
    static tag_pt_serverkickout_rs* CreateInstance();
    uint8_t cKind = 0;
    tag_st_stru16 strText;
    uint32_t dwValue1 = 0;  // as stored
    uint32_t dwValue2 = 0;  // as stored
};

// ---- message-database key 300 ----

struct tag_pt_msgcrptyo_rq : tag_pt_cs_rq {
    static tag_pt_msgcrptyo_rq* CreateInstance();  // command 300
    uint8_t cType = 1;    // 1 seal the key, 2 unseal it
    uint8_t cFlag = 1;
    uint8_t cKeyVer = 0;
    tag_st_buf bufKey;    // at most 255 bytes
};

struct tag_pt_msgcrptyo_rs : tag_pt_cs_rs {
    static tag_pt_msgcrptyo_rs* CreateInstance();
    uint8_t cType = 0;
    uint8_t cResult = 0;
    uint8_t cReserved = 0;
    uint8_t cKeyVer = 0;
    tag_st_buf bufKey;  // mode 1 the sealed key, mode 2 the plain key
};

// ---- codecs ----
// A reply whose known TLV does not hold its layout fails (BrokenCodec); an
// unknown TLV is skipped; a TLV running past the end of the body ends the
// walk quietly; bytes of a known TLV beyond its layout are ignored.

class CSLPingCodec : public CCmdCodecBase<st_ping, stateLessPingRs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(st_ping* pRq) override;
};

class CSLLoginCodec : public CCmdCodecBase<stateLessLoginRq, stateLessLoginRs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(stateLessLoginRq* pRq) override;
};

class CHelloCodec : public CCmdCodecBase<tag_pt_hello_rq, tag_pt_hello_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_hello_rq* pRq) override;
};

class CChangeStatusCodec : public CCmdCodecBase<tag_pt_changestatus_rq, tag_pt_changestatus_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_changestatus_rq* pRq) override;
};

class CGetUinListCodec : public CCmdCodecBase<tag_pt_getuinlist_rq, tag_pt_getuinlist_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_getuinlist_rq* pRq) override;
};

// Reads the kick-out body; writes nothing.
class CServerKickoutCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_serverkickout_rs> {
protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

// Writes 16 zero bytes; the session sends logout with the hello codec.
class CLogoutCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_hello_rs> {
protected:
    bool EncodeBody() override;
};

class MsgSealCryptoCodec : public CCmdCodecBase<tag_pt_msgcrptyo_rq, tag_pt_msgcrptyo_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_msgcrptyo_rq* pRq) override;
};
