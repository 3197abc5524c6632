#pragma once
// Records and codecs of the message centre: the relay request (CS 205) that
// carries a client-to-client ("CC") message, the CC bodies of a buddy message
// (CC 11) and a shake (CC 175), the system messages of pushes 23 and 206
// with their acknowledgement, the old system messages of push 128, the CC
// message a system message carries (with or without its URL list), and the
// group message of CS 2 sub-command 42 with the group-message payload of a
// system message. Integers are big-endian on the wire.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/core/imnotify.h"
#include "engine/core/sysmsgsink.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CS_CMD_GROUP = 2,
    CS_CMD_OLDSYSMSG = 128,
    CS_CMD_STATUSPUSH = 129,
    CS_CMD_RELAY = 205,
};

enum : uint16_t {
    CC_CMD_MSG = 11,
    CC_CMD_SHAKE = 175,
};

// System-message sub-commands the centre reads itself.
enum : uint16_t {
    SYSMSG_BUDDY_GBK = 9,         // buddy flag 1
    SYSMSG_STRANGER_GBK = 10,     // buddy flag 0
    SYSMSG_GROUP_GBK = 32,
    SYSMSG_GROUP_GBK2 = 43,
    SYSMSG_GROUP_UTF = 82,
    SYSMSG_MIXED_MSG = 97,        // URL list, inner 9 or 10
    SYSMSG_INTL_BUDDY_MSG = 120,  // URL list, inner 118 or 119
    SYSMSG_TEMP_GBK = 140,
    SYSMSG_TEMP_UTF = 141,
    SYSMSG_BUDDY_UTF = 166,       // buddy flag 1
    SYSMSG_STRANGER_UTF = 167,    // buddy flag 0
};

constexpr uint8_t GROUP_SUBCMD_MSG = 42;

// Longest structured message that goes out (bytes).
constexpr uint32_t kMaxMsgBytes = 800;
// Bytes of the default header of a relay request.
constexpr uint32_t kRelayHeaderLen = 12;
extern const uint8_t kDefaultRelayHeader[kRelayHeaderLen];
// Bytes of the head of a group message body.
constexpr uint32_t kGroupMsgHeadLen = 10;

struct tag_pt_cc_rq;
struct tag_pt_cc_rs;

// Who hears of the outcome of a CC message of another component. Held by
// counted reference while the request lives; an owner that may go first
// hands a weak wrap (engine/core/weakref.h).
class ICCReplyReceiver {
public:
    virtual ~ICCReplyReceiver() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual void OnCCReply(tag_pt_cc_rq* pRq, tag_pt_cc_rs* pRs) = 0;
    virtual void OnCCTimeOut(tag_pt_cc_rq* pRq) = 0;
};

// A CC message to send through CMsgCenter::SendCCMsg (not itself on the wire).
struct tag_pt_cc_rq : tag_pt_obj {
    static tag_pt_cc_rq* CreateInstance() { return new tag_pt_cc_rq(); }
    ~tag_pt_cc_rq() override { SetReceiver(nullptr); }
    // Takes a reference of its own on the receiver (null clears it).
    void SetReceiver(ICCReplyReceiver* pReceiver);
    ICCReplyReceiver* GetReceiver() const { return m_pReceiver; }

    uint64_t uPeerUin = 0;  // only the low 32 bits are sent
    uint16_t wCSSeq = 0;    // 0: the CS processor numbers it
    uint16_t wCCCmd = 0;
    uint16_t wCCSeq = 0;    // 0: the next CC sequence; the one used is written back
    tag_st_buf bufHeader;   // empty: the default 12-byte header
    tag_st_buf bufBody;

private:
    ICCReplyReceiver* m_pReceiver = nullptr;
};

// The relay's result for a reply receiver.
struct tag_pt_cc_rs : tag_pt_obj {
    static tag_pt_cc_rs* CreateInstance() { return new tag_pt_cc_rs(); }
    uint8_t cResult = 0;
};

// Body of CC 11.
struct tag_pt_cc_msg : tag_pt_obj {
    static tag_pt_cc_msg* CreateInstance() { return new tag_pt_cc_msg(); }
    uint32_t dwValue = 0x01000000;  // ignored when read
    uint8_t cFlag = 1;
    tag_st_buf bufMsg;  // the structured (or legacy) message bytes
};

// Body of CC 175.
struct tag_pt_cc_shakemsg : tag_pt_obj {
    static tag_pt_cc_shakemsg* CreateInstance() { return new tag_pt_cc_shakemsg(); }
    uint8_t cValue = 0;
    uint32_t dwToUin = 0;
    uint32_t dwValue2 = 0;
};

// CS 205. The temporary-session form leaves the first three fields off.
struct tag_pt_csrelay_rq : tag_pt_cs_rq {
    static tag_pt_csrelay_rq* CreateInstance() { return new tag_pt_csrelay_rq(); }

    uint32_t dwSelfUin = 0;
    uint32_t dwPeerUin = 0;
    tag_st_buf bufHeader;
    uint8_t cVerMajor = 0;
    uint8_t cVerMinor = 0;
    uint32_t dwSelfUin2 = 0;
    uint32_t dwPeerUin2 = 0;
    uint8_t block[16] = {};
    uint16_t wCCCmd = 0;
    uint16_t wCCSeq = 0;
    uint32_t dwTime = 0;
    uint16_t wReserved = 0;
    uint32_t dwReserved = 1;
    tag_st_buf bufCCBody;
    bool bTempSession = false;
};

struct tag_pt_csrelay_rs : tag_pt_cs_rs {
    static tag_pt_csrelay_rs* CreateInstance() { return new tag_pt_csrelay_rs(); }
    uint8_t cResult = 0;  // 0 accepted by the server
};

// The acknowledgement of a system message: sent with the push's command and sequence.
struct tag_pt_sysmsg_rq : tag_pt_cs_rq {
    static tag_pt_sysmsg_rq* CreateInstance();
    uint32_t dwFromUin = 0;
    uint32_t dwToUin = 0;
    uint32_t dwMsgSeq = 0;
    uint32_t dwServerValue = 0;  // the four bytes as received
};

// An old system message (push 128).
struct tag_pt_oldsysmsg_rs : tag_pt_cs_rs {
    static tag_pt_oldsysmsg_rs* CreateInstance() { return new tag_pt_oldsysmsg_rs(); }
    uint16_t wOldSubCmd = 0;
    uint32_t dwFromUin = 0;
    uint32_t dwValue = 0;
    tag_st_buf bufRest;
};

// The CC message inside a buddy system message (from the version bytes on).
struct tag_pt_sysmsg_ccmsg_rs : tag_pt_cs_rs, tag_st_ccmsg_fields {
    static tag_pt_sysmsg_ccmsg_rs* CreateInstance() { return new tag_pt_sysmsg_ccmsg_rs(); }
};

struct tag_st_urlinfo {
    uint16_t wValue = 0;
    uint32_t dwValue = 0;
};

// The same with a URL list in front (sub-commands 97 and 120).
struct tag_pt_sysmsg_ccmsg_url_rs : tag_pt_sysmsg_ccmsg_rs {
    static tag_pt_sysmsg_ccmsg_url_rs* CreateInstance() { return new tag_pt_sysmsg_ccmsg_url_rs(); }
    uint16_t wInnerCmd = 0;
    uint32_t dwUrlValue = 0;
    pt_ar<tag_st_urlinfo> arUrls;
};

// CS 2 with a message sub-command (10, 26 or 42).
struct tag_pt_group_msg_rq : tag_pt_cs_rq {
    static tag_pt_group_msg_rq* CreateInstance();
    uint8_t cSubCmd = GROUP_SUBCMD_MSG;
    uint32_t dwGroupUin = 0;
    tag_st_buf bufBody;  // head and message
};

struct tag_pt_group_msg_rs : tag_pt_cs_rs {
    static tag_pt_group_msg_rs* CreateInstance() { return new tag_pt_group_msg_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    uint32_t dwGroupUin = 0;   // result 0 only
    tag_st_stru16 strError;    // results 1, 2, 3 and 10
};

// The payload of a group message (sub-commands 32, 43 and 82).
struct tag_pt_groupmsg_rs : tag_pt_cs_rs {
    static tag_pt_groupmsg_rs* CreateInstance() { return new tag_pt_groupmsg_rs(); }
    uint32_t dwGroupCode = 0;
    uint8_t cKind = 0;
    uint32_t dwSenderUin = 0;
    uint32_t dwMsgSeq = 0;
    uint32_t dwValue = 0;
    uint32_t dwInfoSeq = 0;
    tag_st_buf bufMsg;  // head and message
};

// The 10-byte head in front of a group message.
struct tag_group_msg_head {
    uint16_t wFormat = 1;  // 2 when the message holds a group picture
    uint8_t cPacketCount = 1;
    uint8_t cPacketIndex = 0;
    uint16_t wReserved = 0;
    uint32_t dwReserved = 0;
};
void WriteGroupMsgHead(const tag_group_msg_head& head, uint8_t out[kGroupMsgHeadLen]);
bool ReadGroupMsgHead(const uint8_t* p, uint32_t n, tag_group_msg_head& out);

// ---- codecs ----

class CCsRelayCodec : public CCmdCodecBase<tag_pt_csrelay_rq, tag_pt_csrelay_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_csrelay_rq* pRq) override;
};

class CCcMsgCodec : public CCmdCodecBase<tag_pt_cc_msg, tag_pt_cc_msg> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_cc_msg* pRq) override;
};

class CCcShakeMsgCodec : public CCmdCodecBase<tag_pt_cc_shakemsg, tag_pt_cc_shakemsg> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_cc_shakemsg* pRq) override;
};

// Decodes pushes 23 and 206; encodes their acknowledgement. A non-zero
// format field ends decoding there (logged), with empty extension and payload.
class CSysMsgCodec : public CCmdCodecBase<tag_pt_sysmsg_rq, tag_pt_sysmsg_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_sysmsg_rq* pRq) override;
};

// Push 128: three decimal numbers each ended by 0x1F, then the rest.
class COldSysMsgCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_oldsysmsg_rs> {
protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

class CSysMsg_CCMsg_Codec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_sysmsg_ccmsg_rs> {
protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

class CSysMsg_CCMsg_URL_Codec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_sysmsg_ccmsg_url_rs> {
protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

// The message rows of the group command (sub-commands 10, 26 and 42); the
// error texts of a reply are code page 936.
class CCsGroupMsgCodec : public CCmdCodecBase<tag_pt_group_msg_rq, tag_pt_group_msg_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_group_msg_rq* pRq) override;
};

// Reads the payload of a group message; other sub-commands give no record and true.
class CGroupMsgDecoder {
public:
    bool Decode(uint16_t wSubCmd, const tag_st_buf& payload, tag_pt_groupmsg_rs** ppOut);
    bool IsOK() const { return m_bOK != 0; }

private:
    uint8_t m_bOK = 1;
};
