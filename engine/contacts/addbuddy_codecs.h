#pragma once
// Records and codecs of adding buddies: finding a user (command 277), the
// verification a user asks for (167), adding, accepting and refusing
// (168), the old-style accept and refuse (11), authorization questions
// (183), and the add-buddy system messages of the old form (push 128, old
// sub-commands 1 to 4 and 40 to 44) and of the new form (sub-commands 186
// to 191). Integers are big-endian; texts go out as UTF-8 and are read in
// the codec's text form.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CMD_CS_OLDADDBUDDY = 11,
    CMD_CS_GETVERIFICATIONTYPE = 167,
    CMD_CS_ADDBUDDY = 168,
    CMD_CS_AUTHQUESTION = 183,
    CMD_CS_FINDUSER = 277,
};

// Sub-commands of command 168.
enum : uint8_t {
    ADDBUDDY_SUB_DIRECT = 0,
    ADDBUDDY_SUB_KEYBYTE = 1,
    ADDBUDDY_SUB_WITHMSG = 2,
    ADDBUDDY_SUB_ACCEPTADD = 3,
    ADDBUDDY_SUB_ACCEPT = 4,
    ADDBUDDY_SUB_REFUSE = 5,
    ADDBUDDY_SUB_ACCEPTMSG = 6,
    ADDBUDDY_SUB_ANSWER = 16,
};

// Sub-commands of command 183.
enum : uint8_t {
    AUTHQ_SUB_FETCH = 7,
    AUTHQ_SUB_SUBMIT = 8,
    AUTHQ_SUB_MULTI = 16,
};

// Verification types (cAllow of command 167 and cType of an add).
enum : uint32_t {
    VERIFY_NONE = 0,
    VERIFY_MESSAGE = 1,
    VERIFY_NOBODY = 2,
    VERIFY_QUESTION = 3,
    VERIFY_QUESTIONS = 4,
};

constexpr uint8_t kVerifyResultNoSuchUser = 153;
// The request message travels with a one-byte length.
constexpr uint32_t kMaxAddBuddyMsgBytes = 255;
// Separator of the old-style texts.
constexpr uint8_t kOldTextSeparator = 0x1F;

// ---- 277 ----

struct tag_pt_fingeruser_rq : tag_pt_cs_rq {
    static tag_pt_fingeruser_rq* CreateInstance();
    uint8_t cSubCmd = 3;  // 3 by uin, 2 by account text
    uint32_t dwUin = 0;
    uint64_t uUin = 0;  // as the caller gave it
    tag_st_stru16 strAccount;
};

struct tag_pt_fingeruser_rs : tag_pt_cs_rs {
    static tag_pt_fingeruser_rs* CreateInstance() { return new tag_pt_fingeruser_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    // result 0
    tag_st_buf bufBlock;
    uint16_t wCount = 0;
    bool bHasUser = false;  // the count was 1 and the user's fields were read
    uint8_t cRecordLen = 0;
    uint32_t dwUin = 0;
    uint16_t wValue1 = 0;
    uint32_t dwValue2 = 0;
    tag_st_stru16 strNick;
    uint16_t wValue3 = 0;
    uint8_t cKind = 0;
    uint32_t dwKindValue[3] = {};
    tag_st_stru16 strKindText;
    tag_st_buf bufExtra;
    tag_st_stru16 strAccount;  // sub-command 2
    tag_st_buf bufTrailing;
    // result not 0
    uint32_t dwErrValue = 0;
    tag_st_stru16 strError;
};

class CFingerUserCodec : public CCmdCodecBase<tag_pt_fingeruser_rq, tag_pt_fingeruser_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_fingeruser_rq* pRq) override;

private:
    bool DecodeUser();
};

// ---- 167 ----

struct tag_pt_getverificationtype_rq : tag_pt_cs_rq {
    static tag_pt_getverificationtype_rq* CreateInstance();
    uint32_t dwUin = 0;
    uint64_t uUin = 0;
};

struct tag_pt_getverificationtype_rs : tag_pt_cs_rs {
    static tag_pt_getverificationtype_rs* CreateInstance() { return new tag_pt_getverificationtype_rs(); }
    uint32_t dwUin = 0;
    uint8_t cResult = 0;
    uint8_t cAllow = 0;  // result 0
    tag_st_stru16 strError;  // results other than 0 and 153
    uint64_t uUin = 0;  // the request's (not on the wire)
};

class CGetVerificationTypeCodec
    : public CCmdCodecBase<tag_pt_getverificationtype_rq, tag_pt_getverificationtype_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_getverificationtype_rq* pRq) override;
};

// ---- 168 ----

struct tag_pt_addbuddy_rq : tag_pt_cs_rq {
    static tag_pt_addbuddy_rq* CreateInstance();
    uint8_t cSubCmd = ADDBUDDY_SUB_DIRECT;
    uint32_t dwUin = 0;
    tag_st_buf bufLead;       // empty in every request sent
    tag_st_buf bufKey;        // the validate key (adds) or the request's key (answers)
    tag_st_buf bufAnswerKey;  // sub-command 16
    uint8_t cTeam = 0;
    tag_st_stru16 strMsg;     // sub-command 2: the request message; 5 and 6: the reason
    tag_st_stru16 strRemark;
};

struct tag_pt_addbuddy_rs : tag_pt_cs_rs {
    static tag_pt_addbuddy_rs* CreateInstance() { return new tag_pt_addbuddy_rs(); }
    uint8_t cSubCmd = 0;
    uint32_t dwUin = 0;
    uint8_t cResult = 0;
    tag_st_stru16 strText;  // result not 0
};

// The encoder fails for a sub-command the table does not name, and for a
// message or reason past 255 UTF-8 bytes.
class CAddBuddyCodec : public CCmdCodecBase<tag_pt_addbuddy_rq, tag_pt_addbuddy_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_addbuddy_rq* pRq) override;

private:
    bool PutInnerBlock(bool bWithKey);
};

// ---- 11 ----

struct tag_pt_oldaddbuddy_rq : tag_pt_cs_rq {
    static tag_pt_oldaddbuddy_rq* CreateInstance();
    uint32_t dwUin = 0;
    char cAction = '0';  // '0' accept, '1' or '2' refuse
    tag_st_stru16 strReason;
};

struct tag_pt_oldaddbuddy_rs : tag_pt_cs_rs {
    static tag_pt_oldaddbuddy_rs* CreateInstance() { return new tag_pt_oldaddbuddy_rs(); }
    tag_st_stru16 strText1;
    tag_st_stru16 strText2;
};

// The encoder refuses a reason that holds the separator 0x1F or a NUL.
class COldAddBuddyCodec : public CCmdCodecBase<tag_pt_oldaddbuddy_rq, tag_pt_oldaddbuddy_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_oldaddbuddy_rq* pRq) override;
};

// ---- 183 ----

struct tag_pt_addbuddy_question_rq : tag_pt_cs_rq {
    static tag_pt_addbuddy_question_rq* CreateInstance();
    uint8_t cSubCmd = AUTHQ_SUB_FETCH;
    uint32_t dwUin = 0;
    tag_st_stru16 strAnswer;  // sub-command 8
    // Carried for the reply, not sent.
    uint64_t uUin = 0;
    tag_st_buf bufKey;
    tag_st_stru16 strMsg;
    uint8_t cTeam = 0;
    tag_st_stru16 strRemark;
};

struct tag_pt_addbuddy_question_rs : tag_pt_cs_rs {
    static tag_pt_addbuddy_question_rs* CreateInstance() { return new tag_pt_addbuddy_question_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cFlag = 0;      // 6
    uint16_t wValue = 0;    // 7 and 8
    uint8_t cResult = 0;    // 7 and 8
    tag_st_stru16 strText1; // 5, 6; 7: the question
    tag_st_stru16 strText2; // 5
    tag_st_buf bufAnswerKey;  // 8
};

// The encoder writes sub-commands 7 and 8 (an answer past 255 UTF-8 bytes fails).
class CAuthorizationQuestionCodec
    : public CCmdCodecBase<tag_pt_addbuddy_question_rq, tag_pt_addbuddy_question_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_addbuddy_question_rq* pRq) override;
};

struct tag_pt_addbuddy_multiquestion_rq : tag_pt_cs_rq {
    static tag_pt_addbuddy_multiquestion_rq* CreateInstance();
    uint32_t dwUin = 0;
    uint64_t uUin = 0;
    tag_st_buf bufKey;  // carried for the reply, not sent
};

struct tag_pt_addbuddy_multiquestions {
    uint8_t cValue = 0;
    tag_st_stru16 strQuestion;
};

struct tag_pt_addbuddy_multiquestion_rs : tag_pt_cs_rs {
    static tag_pt_addbuddy_multiquestion_rs* CreateInstance() { return new tag_pt_addbuddy_multiquestion_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    pt_ar<tag_pt_addbuddy_multiquestions> arQuestions;
    uint32_t dwErrValue = 0;
    tag_st_stru16 strError;
};

class CAuthorizationMultiQuestionCodec
    : public CCmdCodecBase<tag_pt_addbuddy_multiquestion_rq, tag_pt_addbuddy_multiquestion_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_addbuddy_multiquestion_rq* pRq) override;
};

// ---- add-buddy system messages ----

// Old sub-commands.
enum : uint16_t {
    OLDSYS_ADDED = 1,
    OLDSYS_VERIFY_REQUEST = 2,
    OLDSYS_VERIFY_PASSED = 3,
    OLDSYS_VERIFY_REFUSED = 4,
    OLDSYS_ADDED_SIGNED = 40,
    OLDSYS_VERIFY_REQUEST2 = 41,
    OLDSYS_ADDED_UNSIGNED = 42,
    OLDSYS_PASSED_ADDED = 43,
    OLDSYS_PASSED_ASKS = 44,
};

// New sub-commands.
enum : uint16_t {
    SYSMSG_ADDBUDDY_ADDED = 186,
    SYSMSG_ADDBUDDY_REQUEST = 187,
    SYSMSG_ADDBUDDY_PASSED_ADDED = 188,
    SYSMSG_ADDBUDDY_PASSED = 189,
    SYSMSG_ADDBUDDY_REFUSED = 190,
    SYSMSG_ADDBUDDY_ADDED_SIGNED = 191,
};

struct tag_pt_oldsysmsg_addbuddy_rs : tag_pt_cs_rs {
    static tag_pt_oldsysmsg_addbuddy_rs* CreateInstance() { return new tag_pt_oldsysmsg_addbuddy_rs(); }
    tag_st_stru16 strText;
    tag_st_buf bufVerify;
    tag_st_buf bufSig;
    uint8_t cValue = 0;  // 41, 42
    uint8_t cTeam = 0;   // 43, 44
};

// The bytes after the three numbers of push 128; the sub-command is set
// before decoding (the body does not carry it). Sub-commands without
// fields (1 and unknown ones) decode to nothing.
class COldSysMsgAddBuddyCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_oldsysmsg_addbuddy_rs> {
public:
    void SetSubCmd(uint16_t wSubCmd) { m_wSubCmd = wSubCmd; }

protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;

private:
    uint16_t m_wSubCmd = 0;
};

struct tag_pt_newsysmsg_addbuddy_rs : tag_pt_cs_rs {
    static tag_pt_newsysmsg_addbuddy_rs* CreateInstance() { return new tag_pt_newsysmsg_addbuddy_rs(); }
    uint8_t cValue1 = 0;
    uint8_t cValue2 = 0;    // 186, 187
    uint8_t cTeam = 0;      // 188, 189
    tag_st_stru16 strText;  // 187, 190
    uint16_t wValue1 = 0;
    uint16_t wValue2 = 0;
    tag_st_buf bufSig;      // 191
    tag_st_buf bufBlock1;
    tag_st_buf bufBlock2;
};

// The payload of system messages 186 to 191; the sub-command is set before decoding.
class CNewSysMsgAddBuddyCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_newsysmsg_addbuddy_rs> {
public:
    void SetSubCmd(uint16_t wSubCmd) { m_wSubCmd = wSubCmd; }

protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;

private:
    uint16_t m_wSubCmd = 0;
};
