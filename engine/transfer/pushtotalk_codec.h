#pragma once
// Command 441 (push-to-talk) and the clip announcement of system message
// 208. Every integer is big-endian; a "str" is a u16 byte length and that
// many bytes of UTF-8 text, a "blob" a u16 length and the bytes. The client
// builds sub-commands 1 (upload request) and 3 (upload done) and reads
// replies 1 and 3 and the push 4; 2 and 5 are coded all the same.
//
// Server addresses are the body's big-endian numbers (host order,
// 0x7F000001 for 127.0.0.1); the jobs hand them to the offline sender and
// receiver in network order.
#include <cstdint>

#include "engine/net/cscodec.h"

constexpr uint16_t CMD_CS_PUSHTOTALK = 441;
constexpr uint16_t SYSMSG_PUSHTOTALK = 208;

enum : uint8_t {
    PUSHTOTALK_SUB_UPLOAD = 1,
    PUSHTOTALK_SUB_2 = 2,
    PUSHTOTALK_SUB_UPLOAD_DONE = 3,
    PUSHTOTALK_SUB_PUSH = 4,
    PUSHTOTALK_SUB_5 = 5,
};

struct tag_pt_talk_rq : tag_pt_cs_rq {
    static tag_pt_talk_rq* CreateInstance() { return new tag_pt_talk_rq(); }
    uint8_t cSubCmd = 0;
    uint32_t dwSenderUin = 0;
    uint32_t dwReceiverUin = 0;
    uint32_t dwZero1 = 0;
    uint32_t dwZero2 = 0;
    uint32_t dwSequence = 0;
    tag_st_buf bufSignature;
    uint32_t dwFileSize = 0;
    tag_st_buf bufMD5;
    tag_st_stru16 strFileName;  // 1: the file name; 3: the clip's name on the sender's side
    tag_st_stru16 strSecond;    // 2, 3, 5: the file key text
    uint32_t dwTrailing = 0;
    tag_st_buf bufTrailing;
};

struct tag_pt_talk_rs : tag_pt_cs_rs {
    static tag_pt_talk_rs* CreateInstance() { return new tag_pt_talk_rs(); }
    uint8_t cSubCmd = 0;
    uint32_t dwFirstValue = 0;  // 4
    uint32_t dwResult = 0;
    tag_st_stru16 strMsg;
    uint32_t dwServerIP = 0;  // host order
    uint16_t wServerPort = 0;
    tag_st_stru16 strFileKey;
    tag_st_buf bufUKey;    // 1, 2; the receive key of 4
    tag_st_buf bufSecond;  // 2; the file MD5 of 4
    uint8_t cFileExists = 0;
    uint32_t dwBlockSize = 0;
    uint32_t dwValue = 0;
    tag_st_buf bufTrailing;
    tag_st_stru16 strClipPath;  // 4: as the sender named it (not to be trusted)
};

class CPushToTalkCodec : public CCmdCodecBase<tag_pt_talk_rq, tag_pt_talk_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_talk_rq* pRq) override;
};
