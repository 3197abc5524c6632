#pragma once
// Records and codecs of temporary sessions with users who are no buddies:
// the signature block the server hands out, the message of a session
// (command 226), the C2C signature requests through a group or discussion
// (command 2, sub-commands 115 and 60) or through an outside signature
// (command 224), and the signature message in front of an incoming
// session message (system messages 140 and 141) with its information
// pack. Integers are big-endian.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CMD_CS_TMPSSN_GROUP = 2,
    CMD_CS_TMPSSN_SIGGET4WEB = 224,
    CMD_CS_TMPSSN_SENDMSG = 226,
};

enum : uint8_t {
    TMPSSN_SIG_GROUP = 115,       // through a group (SVT 0)
    TMPSSN_SIG_DISCUSSION = 60,   // through a discussion (SVT 1)
};

// Kinds of command 224.
enum : uint8_t {
    TMPSSN_WEB_OUTSIDE = 1,  // send the outside signature
    TMPSSN_WEB_RENEW = 2,    // send the held C2C signature
};

// Where the contact came from (the values are stored as they come).
struct tag_tmpssn_extinfo {
    uint32_t dwGroupUin = 0;    // SVT 0
    uint32_t dwSource2 = 0;     // SVT 1
    uint8_t cSource = 0;
    uint32_t dwValue4 = 0;
};

// The signature block of the replies and of the signature message.
struct tag_tmpssn_sigblock {
    tag_st_buf bufSig;     // the C2C signature
    uint16_t wSection = 0;
    uint16_t wExt = 0;
    uint8_t cCT = 0;
    uint8_t cSVT = 0;
    uint8_t cSIT = 0;
    uint8_t cValue = 0;
    uint32_t dwValues[6] = {};

    uint32_t EXP() const { return dwValues[0] + dwValues[1]; }
    uint32_t PeerUin() const { return dwValues[3]; }
    uint32_t RB() const { return dwValues[4] | 1u; }
};

// ---- 226 ----

struct tag_pt_tmpssn_rq_sendmsg : tag_pt_cs_rq {
    static tag_pt_tmpssn_rq_sendmsg* CreateInstance();
    uint32_t dwSelfUin = 0;
    uint32_t dwPeerUin = 0;
    uint8_t cVER = 1;
    uint8_t cCT = 0;
    uint8_t cSVT = 0;
    tag_st_buf bufDigit;
    tag_st_buf bufC2C;
    tag_st_buf bufMsg;  // the relay body from the version bytes on
};

struct tag_pt_tmpssn_rs_sendmsg : tag_pt_cs_rs {
    static tag_pt_tmpssn_rs_sendmsg* CreateInstance() { return new tag_pt_tmpssn_rs_sendmsg(); }
    uint8_t cResult = 0;  // 0 sent; 8 and 9: fetch the C2C signature again
    uint8_t cValue = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    uint16_t wValue = 0;
    tag_st_stru16 strText;
};

class CTmpSessionSendMsgCodec : public CCmdCodecBase<tag_pt_tmpssn_rq_sendmsg, tag_pt_tmpssn_rs_sendmsg> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_tmpssn_rq_sendmsg* pRq) override;
};

// ---- command 2, sub-commands 115 and 60 ----

struct tag_pt_tmpssn_rq_sigget : tag_pt_cs_rq {
    static tag_pt_tmpssn_rq_sigget* CreateInstance();
    uint8_t cSubCmd = TMPSSN_SIG_GROUP;
    uint32_t dwGroupUin = 0;  // 115
    uint8_t cSource = 0;      // 60
    uint32_t dwValue = 0;     // 60, never set
    uint32_t dwSource2 = 0;   // 60
    uint32_t dwPeerUin = 0;
};

struct tag_pt_tmpssn_rs_sigget : tag_pt_cs_rs {
    static tag_pt_tmpssn_rs_sigget* CreateInstance() { return new tag_pt_tmpssn_rs_sigget(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    tag_st_stru16 strText;  // results 1 to 4
    tag_tmpssn_sigblock block;
    bool bHasBlock = false;
    tag_tmpssn_extinfo ext;  // 60: source byte, fourth value, second value; 115: group uin, fourth value
};

class CTmpSessionSigGetCodec : public CCmdCodecBase<tag_pt_tmpssn_rq_sigget, tag_pt_tmpssn_rs_sigget> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_tmpssn_rq_sigget* pRq) override;
};

// ---- 224 ----

struct tag_pt_tmpssn_rq_sigget4web : tag_pt_cs_rq {
    static tag_pt_tmpssn_rq_sigget4web* CreateInstance();
    uint8_t cCT = 0;
    uint8_t cSVT = 0;
    uint8_t cKind = TMPSSN_WEB_OUTSIDE;
    tag_st_buf bufSig;
    uint32_t dwPeerUin = 0;  // not sent
};

struct tag_pt_tmpssn_rs_sigget4web : tag_pt_cs_rs {
    static tag_pt_tmpssn_rs_sigget4web* CreateInstance() { return new tag_pt_tmpssn_rs_sigget4web(); }
    uint8_t cValue1 = 0;
    uint8_t cValue2 = 0;
    uint8_t cKind = 0;
    uint8_t cResult = 0;
    tag_st_stru16 strText;
    tag_tmpssn_sigblock block;
    bool bHasBlock = false;  // kinds 1, 12 and 14
};

class CTmpSessionSigGet4WebCodec
    : public CCmdCodecBase<tag_pt_tmpssn_rq_sigget4web, tag_pt_tmpssn_rs_sigget4web> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_tmpssn_rq_sigget4web* pRq) override;
};

// ---- system messages 140 and 141 ----

struct tag_pt_tmpssn_url_info {
    uint16_t wValue = 0;
    uint32_t dwValue = 0;
};

struct tag_pt_tmpssn_rs_sigmsg : tag_pt_cs_rs {
    static tag_pt_tmpssn_rs_sigmsg* CreateInstance() { return new tag_pt_tmpssn_rs_sigmsg(); }
    uint8_t cVER = 0;
    tag_tmpssn_sigblock block;
    tag_st_buf bufInfo;  // the information pack
    uint32_t dwTailValue = 0;
    pt_ar<tag_pt_tmpssn_url_info> arUrls;
    tag_st_buf bufMsg;   // the CC message from the version bytes on
};

// Fails when a length field points past the body or short of what it covers.
class CTmpSessionSigMsgCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_tmpssn_rs_sigmsg> {
protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

struct tag_pt_tmpssn_rs_infopack : tag_pt_cs_rs {
    static tag_pt_tmpssn_rs_infopack* CreateInstance() { return new tag_pt_tmpssn_rs_infopack(); }
    tag_tmpssn_extinfo ext;
};

// The information pack, chosen by the SVT set before decoding; for 57 and
// 58 the triple that names the peer is taken.
class CTmpSessionInfoPackCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_tmpssn_rs_infopack> {
public:
    void SetSelector(uint8_t cSVT, uint32_t dwPeerUin) {
        m_cSVT = cSVT;
        m_dwPeer = dwPeerUin;
    }

protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;

private:
    uint8_t m_cSVT = 0;
    uint32_t m_dwPeer = 0;
};
