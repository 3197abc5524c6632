#pragma once
// Records and codecs of the self-information commands: setting the own long
// nickname (command 103, sub-command 129) and fetching the account's service
// signatures (command 209). Integers on the wire are big-endian.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CMD_CS_LONGNICKNAME = 103,
    CMD_CS_GETSIGNATURE = 209,
};

// Sub-command of command 103 that sets the own long nickname.
constexpr uint8_t kSubSetLongNickname = 129;
// The nickname travels with a one-byte length.
constexpr uint32_t kMaxLongNicknameBytes = 255;

// Signature types.
enum : uint8_t {
    SIGTYPE_KEY4 = 4,
    SIGTYPE_SIG17 = 17,
};
constexpr uint32_t kSig17Len = 32;
constexpr uint32_t kKey4Len = 16;

struct tag_pt_setlongnickname_rq : tag_pt_cs_rq {
    static tag_pt_setlongnickname_rq* CreateInstance() { return new tag_pt_setlongnickname_rq(); }
    uint8_t cSubCmd = kSubSetLongNickname;
    uint8_t cFlag = 0;
    tag_st_stru16 strLongNickname;
};

struct tag_pt_setlongnickname_rs : tag_pt_cs_rs {
    static tag_pt_setlongnickname_rs* CreateInstance() { return new tag_pt_setlongnickname_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    uint32_t dwValue = 0;  // result 0 only: the new long-nickname sequence
};

// The UTF-8 form of a long nickname as the encoder writes it; false when it
// cannot be made.
bool LongNicknameToUTF8(const tag_st_stru16& text, tag_st_str& out);

// Command 103, sub-command 129. The encoder fails for another sub-command or
// a nickname of more than 255 UTF-8 bytes.
class CSetLongNicknameCodec : public CCmdCodecBase<tag_pt_setlongnickname_rq, tag_pt_setlongnickname_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_setlongnickname_rq* pRq) override;
};

struct tag_pt_getsignature_rq : tag_pt_cs_rq {
    static tag_pt_getsignature_rq* CreateInstance() { return new tag_pt_getsignature_rq(); }
    std::vector<uint8_t> vTypes;
};

struct tag_pt_getsignature_rs : tag_pt_cs_rs {
    static tag_pt_getsignature_rs* CreateInstance() { return new tag_pt_getsignature_rs(); }
    uint8_t cResult = 0;
    uint8_t cFlag = 0;
    tag_st_buf bufSig17;        // type 17, 32 bytes
    tag_st_buf bufKey4;         // type 4, 16 bytes
    tag_st_buf bufKey4Second;   // type 4, the buffer after the key
    bool bHasSig17 = false;     // the reply carried a type-17 entry
    bool bHasKey4 = false;      // the reply carried a type-4 entry
};

// Command 209: the request lists the types wanted; the reply's entries are
// walked to the end of the body, types 4 and 17 kept, the others skipped.
class CGetSignatureCodecEx : public CCmdCodecBase<tag_pt_getsignature_rq, tag_pt_getsignature_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_getsignature_rq* pRq) override;

private:
    bool ReadEntry(uint8_t type);
};
