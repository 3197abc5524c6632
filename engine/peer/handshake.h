#pragma once
// Records and codecs of the mini long-connection handshake: the handshake
// body sent as client/server command 436 and received as system messages of
// sub-type 193, the list of context items inside it, and the value of one
// context item. All integers are big-endian; "blob" is a u16 byte length and
// that many bytes.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

// Command and system-message sub-type that carry handshakes.
constexpr uint16_t CMD_CS_MINI_HANDSHAKE = 436;
constexpr uint16_t SYSMSG_MINI_HANDSHAKE = 193;

// cSubType values.
enum : uint8_t {
    HS_REQUEST = 1,
    HS_ACCEPT = 2,
    HS_CANCEL = 3,
    HS_SVR_ACCEPTED = 4,   // the server's confirmation, to both sides
    HS_SVR_NOTICE5 = 5,
    HS_SVR_NOTICE6 = 6,
    HS_ACK_REQUEST = 17,   // replies to command 436
    HS_ACK_ACCEPT = 18,
    HS_ACK_CANCEL = 19,
    HS_ACK_OTHER = 20,
};

constexpr uint16_t kHandShakeVersion = 2;
constexpr uint8_t kHandShakeMarkA = 1;
constexpr uint8_t kHandShakeMarkB = 4;
constexpr uint16_t kHandShakeValue512 = 512;
constexpr uint32_t kRoomKeyLen = 20;

// Fields shared by the sent and the received handshake.
struct tagHandShakeCommon : tag_pt_obj {
    uint16_t wVersion = kHandShakeVersion;
    uint8_t cSubType = 0;
    uint8_t cMarkA = 0;
    uint8_t cEchoMarkA = 0;
    uint8_t cMarkB = 0;
    uint8_t cEchoMarkB = 0;
    tag_st_buf bufCapBlob;
    uint8_t cReserved = 0;
    uint16_t wValue512 = kHandShakeValue512;
    // Sent: the own account; received: the receiver's own.
    uint64_t ullFirstUin = 0;
    // Sent: the peer's; received: the sender's (the first on the wire).
    uint64_t ullSecondUin = 0;
    uint16_t wSessionType = 0;
    uint32_t dwSID = 0;
    uint32_t dwReserved = 0;
    tag_st_buf bufContext;  // an encoded tagContextData
    uint8_t cCancelReason = 0;
    tag_st_buf bufCancelText;  // UTF-16LE bytes
    uint64_t ullValues[3] = {0, 0, 0};  // received sub-types 5 and 6
};

struct tagHandShakeCS : tagHandShakeCommon {
    static tagHandShakeCS* CreateInstance() { return new tagHandShakeCS; }
};

struct tagHandShakeSC : tagHandShakeCommon {
    static tagHandShakeSC* CreateInstance() { return new tagHandShakeSC; }
    // A deep copy with a reference count of 1 and no attachment.
    tagHandShakeSC* Clone() const;

    tag_st_buf bufServerField;  // 7 bytes in sub-type 4, 8 in 17 to 20
    tag_st_buf bufRoomKey;      // sub-type 4
};

// Context tags.
enum : uint8_t {
    CTX_REQUESTER_INFO = 1,
    CTX_ACCEPTER_INFO = 2,
    CTX_DIRECT_ADDR = 3,
    CTX_RELAY_LIST = 5,
    CTX_MAX_TAG = 10,
};

struct tagContextData : tag_pt_obj {
    static constexpr int kSlots = 64;
    static tagContextData* CreateInstance() { return new tagContextData; }

    bool IsPresent(uint8_t tag) const { return tag < kSlots && cPresent[tag] == tag && tag != 0; }
    void Set(uint8_t tag, const void* bytes, uint32_t n);

    uint8_t cPresent[kSlots] = {};  // the tag itself when present
    tag_st_buf bufValue[kSlots];
};

// Value of one context item; cType is the context tag.
struct tagContextBufCommon : tag_pt_obj {
    uint8_t cType = 0;
    // Tags 1 and 2: the requester's or the accepter's information.
    uint8_t cKind = 3;
    uint32_t dwIP = 0;  // sent: network order as supplied; received: read big-endian (host order)
    uint32_t dwCapLow = 0;
    uint32_t dwCapHigh = 0;
    tag_st_stru16 strNickname;
    uint64_t ullUin = 0;
    tag_st_stru16 strClientTag;
    // Tag 3: local addresses for the direct channel (IPs in network order).
    uint32_t dwRequesterIP = 0;
    uint16_t wRequesterPort = 0;
    uint32_t dwAccepterIP = 0;
    uint16_t wAccepterPort = 0;
    uint16_t wNextDelayTime = 0;
    tag_st_buf bufRest;  // received: whatever follows
};

constexpr uint32_t kDirectItemPadding = 34;

struct tagContextBufCS : tagContextBufCommon {
    static tagContextBufCS* CreateInstance() { return new tagContextBufCS; }
};

struct tagContextBufSC : tagContextBufCommon {
    static tagContextBufSC* CreateInstance() { return new tagContextBufSC; }

    // Tag 5: relay servers.
    uint8_t cRelayField = 0;
    tag_st_buf bufRelayField16;
    uint8_t cStartStep = 0;
    uint8_t cRelayCount = 0;
    std::vector<uint32_t> vecRelayIP;  // read big-endian, used unchanged as the socket address
    std::vector<uint16_t> vecRelayPort;
    std::vector<uint8_t> vecRelayKind;
};

class CCSHandShakeCodec : public CCmdCodecBase<tagHandShakeCS, tagHandShakeSC> {
public:
    bool DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagHandShakeSC* pRs);
    bool DecodeBufTo(const CByteBuffer& buf, tagHandShakeSC* pRs) {
        return DecodeBufTo(buf.GetData(), buf.GetLength(), pRs);
    }

protected:
    bool EncodeBody() override;
    bool DecodeBody(tagHandShakeCS* pRq) override;
};

class CContextDataCodec : public CCmdCodecBase<tagContextData, tagContextData> {
public:
    bool DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagContextData* pRs);
    bool DecodeBufTo(const tag_st_buf& buf, tagContextData* pRs) { return DecodeBufTo(buf.pData, buf.dwLen, pRs); }

protected:
    bool EncodeBody() override;
    bool DecodeBody(tagContextData* pRq) override;
};

class CContextBufCodec : public CCmdCodecBase<tagContextBufCS, tagContextBufSC> {
public:
    // The destination's cType says how to read.
    bool DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagContextBufSC* pRs);
    bool DecodeBufTo(const tag_st_buf& buf, tagContextBufSC* pRs) { return DecodeBufTo(buf.pData, buf.dwLen, pRs); }

protected:
    bool EncodeBody() override;
    bool DecodeBody(tagContextBufCS* pRq) override;

private:
    bool EncodeInfo();
    bool EncodeDirect();
    bool DecodeInfo();
    bool DecodeDirect();
    bool DecodeRelays();
};
