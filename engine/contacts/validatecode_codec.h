#pragma once
// Command 174: getting a validate code (a picture, a text or a token) and
// checking the characters a user read from it. Integers are big-endian;
// texts go out as UTF-8 with a 16-bit length.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

class CValidateCode;
class CValidateCodeSink;
class CWeakCell;

constexpr uint16_t CMD_CS_VALIDATECODE = 174;

enum : uint8_t {
    VALIDATECODE_GET = 1,
    VALIDATECODE_CHECK = 2,
};

// The request's user value: the uin in the low half, type | sub-command << 16 in the high half.
inline uint64_t ValidateCodeUserValue(uint64_t uUin, uint32_t dwType, uint8_t cSubCmd) {
    return uint64_t((dwType & 0xFFFFu) | uint32_t(cSubCmd) << 16) << 32 | uint32_t(uUin);
}

struct tag_pt_validatecode_rq : tag_pt_cs_rq {
    // One owner waiting for the result: its attachment (a reference held)
    // and its sink (null: the engine's notify object).
    struct tag_waiter {
        CValidateCode* pOwner = nullptr;
        CWeakCell* pCell = nullptr;  // the owner's, one reference held
        CValidateCodeSink* pSink = nullptr;
        tag_st_obj* pAttach = nullptr;
    };

    static tag_pt_validatecode_rq* CreateInstance();
    // A request let go with owners still waiting tells them of a failure.
    ~tag_pt_validatecode_rq() override;

    uint8_t cSubCmd = VALIDATECODE_GET;
    uint16_t wType = 0;
    uint32_t dwUin = 0;
    uint64_t uUin = 0;           // as the caller gave it
    tag_st_stru16 strText;       // check: the characters read from the picture
    tag_st_stru16 strKey;        // check: the key of the shown code
    std::vector<tag_waiter> waiters;
};

struct tag_pt_validatecode_rs : tag_pt_cs_rs {
    static tag_pt_validatecode_rs* CreateInstance() { return new tag_pt_validatecode_rs(); }
    uint8_t cSubCmd = 0;
    uint16_t wValue = 0;
    uint8_t cResult = 0;
    tag_st_buf bufData;    // get: the picture or token; check: the key
    tag_st_stru16 strText; // get with result 1
};

// ---- text fields shared by the contacts codecs of this family ----

// A text as UTF-8 (NUL as C0 80) after a length of the width code
// (CCommPack::kLen8 or kLen16, big-endian); false when it does not fit.
bool PutUtf8Text(CCommPack& w, const tag_st_stru16& text, int widthCode);
// The UTF-8 form of a text (empty for an empty text).
bool TextToUtf8(const tag_st_stru16& text, tag_st_str& out);
// A length of the width code and that many bytes, read as the codec's text form.
bool GetCodecText(const CCmdCodecCommon& codec, CCommPack& r, int widthCode, tag_st_stru16& out);
// A big-endian 16-bit length and the bytes.
bool PutLenBuf16(CCommPack& w, const tag_st_buf& buf);

// Encodes sub-commands 1 and 2 (another sub-command writes its byte only).
// A reply of another sub-command ends after its first byte.
class CValidateCodeCodec : public CCmdCodecBase<tag_pt_validatecode_rq, tag_pt_validatecode_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_validatecode_rq* pRq) override;
};
