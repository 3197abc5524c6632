#pragma once
// Bodies of the CC messages with which two clients negotiate a long
// connection: the new forms (request 129, accept 131, cancel/refusal 133,
// connection-information notice 135), the old forms (request 1,
// refusal 5 / cancel 73) and the relay-room notice (75). Integers are
// big-endian; address fields are copied byte for byte (network order in
// memory). Every body opens with the 16-byte feature key, written only when
// the record holds one and always read as 16 bytes.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CC_LONGCNN_MOBILE_REQUEST = 1,
    CC_LONGCNN_MOBILE_REFUSE = 5,
    CC_LONGCNN_MOBILE_CANCEL = 73,
    CC_LONGCNN_USE_RELAY_SERVER = 75,
    CC_LONGCNN_PC_REQUEST = 129,
    CC_LONGCNN_PC_ACCEPT = 131,
    CC_LONGCNN_PC_CANCEL = 133,
    CC_LONGCNN_PC_NOTIFY = 135,
};

constexpr uint32_t kLongCnnKeyLen = 16;
// Head of a request/accept body before the TLV block.
constexpr uint32_t kLongCnnHeadLen = 51;
// A TLV item this long (or longer) ends the split of a request's block.
constexpr uint32_t kLongCnnMaxTlvItem = 1024;
// The relay-room notice's size with a room key.
constexpr uint32_t kServerRelayNotifyLen = 56;

enum : uint8_t {
    LONGCNN_TLV_DATA = 1,      // the requester's data
    LONGCNN_TLV_CNNINFO = 2,   // 28-byte connection-information block
    LONGCNN_TLV_3 = 3,
    LONGCNN_TLV_4 = 4,
    LONGCNN_TLV_EXTRA = 12,    // the session's extra data
};

// Request (129) and accept (131). Field names after their body offset.
struct tag_pt_pc_longcnn : tag_pt_obj {
    static tag_pt_pc_longcnn* CreateInstance() { return new tag_pt_pc_longcnn(); }

    tag_st_buf bufKey;         // 0: feature key
    uint16_t wVersion = 200;   // 16: long-connection version
    uint16_t w18 = 0;
    uint16_t w20 = 1;
    uint16_t w22 = 2;
    uint32_t dwSessionId = 0;  // 24
    uint32_t dwAddr = 0;       // 28: sender's address, network order in memory
    uint16_t w32 = 0;
    uint8_t c34 = 2;
    uint32_t dwServiceNo = 4002;  // 35
    uint16_t w39 = 1;
    uint32_t dw41 = 0;
    uint16_t w45 = 0;
    uint16_t w47 = 0;
    // 49: u16 length, then the block. Encoding writes bufTlv when it is not
    // empty, else the items below; decoding an accept keeps the block in
    // bufTlv, decoding a request keeps it and also splits it.
    tag_st_buf bufTlv;
    tag_st_buf bufData;     // tag 1
    tag_st_buf bufCnnInfo;  // tag 2
    tag_st_buf bufTag3;     // tag 3
    tag_st_buf bufTag4;     // tag 4
    tag_st_buf bufExtra;    // tag 12
};

// Cancel or refusal (133).
struct tag_pt_pc_longcnn_cancel : tag_pt_obj {
    static tag_pt_pc_longcnn_cancel* CreateInstance() { return new tag_pt_pc_longcnn_cancel(); }

    tag_st_buf bufKey;
    uint16_t wVersion = 200;
    uint16_t w18 = 0;
    uint16_t w20 = 2;
    uint32_t dwSessionId = 0;
    uint16_t wPassive = 0;  // 1 when the sender is not the requesting side
    uint16_t wReason = 0;   // 1 cancel, 2 refusal
    tag_st_buf bufText1;
    uint16_t wValue = 0;
    tag_st_buf bufText2;
};

enum : uint16_t { LONGCNN_CANCEL_REASON_CANCEL = 1, LONGCNN_CANCEL_REASON_REFUSE = 2 };

// Connection-information notice (135).
struct tag_pt_pc_longcnn_notify : tag_pt_obj {
    static tag_pt_pc_longcnn_notify* CreateInstance() { return new tag_pt_pc_longcnn_notify(); }

    tag_st_buf bufKey;
    uint16_t wVersion = 200;
    uint16_t w18 = 0;
    uint16_t w20 = 2;
    uint32_t dwSessionId = 0;
    uint16_t wKind = 0;     // 1 or 2
    tag_st_buf bufAddrs;    // pairs of u32 address and u16 port
};

// Old-form request (1), refusal (5) and cancel (73); the session id is the
// CC sequence.
struct tag_pt_mobile_longcnn : tag_pt_obj {
    static tag_pt_mobile_longcnn* CreateInstance() { return new tag_pt_mobile_longcnn(); }

    tag_st_buf bufKey;
    tag_st_buf bufData;  // to the end of the body
};

// Relay-room notice (75).
struct tag_pt_serverrelay_notify : tag_pt_obj {
    static tag_pt_serverrelay_notify* CreateInstance() { return new tag_pt_serverrelay_notify(); }

    tag_st_buf bufKey;
    uint8_t cRelayType = 2;  // 1 UDP, 2 TCP
    uint32_t dw17 = 0;
    uint16_t w21 = 0;
    uint32_t dw23 = 0;
    uint16_t w27 = 0;
    uint32_t dwRoomIP = 0;   // network order in memory
    uint16_t wRoomPort = 0;
    uint32_t dwRoomNo = 0;
    tag_st_buf bufRoomKey;   // 16 bytes
    uint8_t cRoomGiven = 0;  // 1 when a room is given
};

enum : uint8_t { LONGCNN_RELAY_UDP = 1, LONGCNN_RELAY_TCP = 2 };

// 129 (request): decoding splits the TLV block.
class CCcLongCnnRequestYloGen2Codec : public CCmdCodecBase<tag_pt_pc_longcnn, tag_pt_pc_longcnn> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_pc_longcnn* pRq) override;
};

// 131 (accept): the same body; decoding keeps the block unsplit.
class CCcLongCnnAcceptYloGen2Codec : public CCcLongCnnRequestYloGen2Codec {
protected:
    bool DecodeBody(tag_pt_pc_longcnn* pRq) override;
};

class CCcLongCnnCancelConnYloGen2Codec
    : public CCmdCodecBase<tag_pt_pc_longcnn_cancel, tag_pt_pc_longcnn_cancel> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_pc_longcnn_cancel* pRq) override;
};

class CCcLongCnnNotifyCodec : public CCmdCodecBase<tag_pt_pc_longcnn_notify, tag_pt_pc_longcnn_notify> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_pc_longcnn_notify* pRq) override;
};

// 1: feature key, 13 zero bytes, data to the end.
class CCCMobileLongCnnRequestCodec : public CCmdCodecBase<tag_pt_mobile_longcnn, tag_pt_mobile_longcnn> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_mobile_longcnn* pRq) override;
};

// 5 and 73: feature key, data to the end.
class CCCMobileLongCnnRefuseCodec : public CCmdCodecBase<tag_pt_mobile_longcnn, tag_pt_mobile_longcnn> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_mobile_longcnn* pRq) override;
};

class CCCServerRelayNotifyCodec : public CCmdCodecBase<tag_pt_serverrelay_notify, tag_pt_serverrelay_notify> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_serverrelay_notify* pRq) override;
};

// Splits a TLV block (tag byte, u16 length, bytes) into the record's items:
// a later item of a tag replaces an earlier one, unknown tags are skipped,
// an item of 1024 bytes or more or one that runs past the block ends the
// split (the items before it stay).
void SplitLongCnnTlv(const uint8_t* p, uint32_t n, tag_pt_pc_longcnn& rec);
// The TLV block of a request: tag 1, tag 2 (the 28-byte block), tag 12
// when the extra data is not empty.
bool BuildLongCnnRequestTlv(const tag_st_buf& data, const tag_st_buf& extra, tag_st_buf& out);
