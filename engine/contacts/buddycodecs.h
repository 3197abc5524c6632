#pragma once
// Records and codecs of the buddy and user-information commands: buddy teams
// (1), the status list (39), detail information (60), remarks (62), VAS
// flags (101), long nicknames (103), head-picture information (293), base
// information (294), the black list (421), the reverse buddy list (2047) and
// the server push of one buddy's new status (129). Integers are big-endian;
// a short text is a byte count and that many UTF-8 bytes, a long text the
// same with a u16 count; an IPv4 address keeps its wire bytes in a u32.
#include <cstdint>
#include <set>
#include <vector>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CMD_BUDDY_UPDATETEAM = 1,
    CMD_BUDDY_QUERYSTATUS = 39,
    CMD_BUDDY_DETAILINFO = 60,
    CMD_BUDDY_REMARK = 62,
    CMD_BUDDY_VASFLAG = 101,
    CMD_BUDDY_LONGNICKNAME = 103,
    CMD_BUDDY_STATUSPUSH = 129,
    CMD_BUDDY_HEADINFO = 293,
    CMD_BUDDY_BASEINFO = 294,
    CMD_BUDDY_BLACKLIST = 421,
    CMD_BUDDY_REVERSELIST = 2047,
};

// Sub-commands of command 62.
enum : uint8_t {
    REMARK_SUB_D = 100,
    REMARK_SUB_E = 101,
    REMARK_SUB_F = 102,
    REMARK_SUB_G = 103,
    REMARK_SUB_ALL = 104,  // 'h': every remark, page by page
    REMARK_SUB_SET = 105,  // 'i': set one remark
    REMARK_SUB_ONE = 111,  // 'o': one remark
};

// Sub-commands of command 293.
enum : uint16_t {
    HEADINFO_SUB_URL = 2,
    HEADINFO_SUB_URL5 = 5,
    HEADINFO_SUB_TIMESTAMP = 7,
};

constexpr uint8_t kTeamSubCmd = 31;
constexpr uint8_t kStatusSubCmd = 2;
constexpr uint8_t kLongNickSubCmd = 131;
constexpr uint16_t kPageEnd = 0xFFFF;  // wContinuePos / wNextFriendPos of the last page
constexpr uint32_t kStatusEntryLen = 42;
constexpr uint32_t kStatusPushLen = 42;

// A set of uins carried as a request's attachment.
struct tag_st_setuin : tag_st_obj {
    static tag_st_setuin* CreateInstance() { return new tag_st_setuin(); }
    std::set<uint64_t> setUin;
};

// ---- 1 buddy teams ----

struct tag_pt_update_team_rq : tag_pt_cs_rq {
    static tag_pt_update_team_rq* CreateInstance();
    uint8_t cSubCmd = kTeamSubCmd;
    uint8_t cOne = 1;
    uint32_t dwSeq = 0;
};

struct tag_team_entry {
    uint8_t cNo = 0;   // team number
    uint8_t cSeq = 0;  // order
    tag_st_stru16 strName;
};

struct tag_pt_update_team_rs : tag_pt_cs_rs {
    static tag_pt_update_team_rs* CreateInstance();
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;  // 0 list follows, 1 no change
    uint32_t dwSeq = 0;
    uint16_t wReserved = 0;
    pt_ar<tag_team_entry> arTeams;
};

// ---- 39 status list ----

struct tag_user_status {
    uint32_t dwUin = 0;
    uint8_t cValue4 = 0;
    uint32_t dwIP = 0;  // wire bytes
    uint16_t wValue9 = 0;
    uint16_t wStatus = 0;
    uint16_t wClientVer = 0;
    uint8_t cValue15 = 0;
    uint32_t dwValue16 = 0;  // kept with the user
    uint8_t cValue20 = 0;
    uint8_t cValue21 = 0;
    uint8_t abValue22[9] = {};
    uint32_t dwFlags = 0;
    uint16_t wValue35 = 0;
    uint8_t cValue37 = 0;
    uint16_t wValue38 = 0;
    uint16_t wValue40 = 0;
};

struct tag_pt_user_querystatus_rs : tag_pt_cs_rs {
    static tag_pt_user_querystatus_rs* CreateInstance();
    uint8_t cEndFlag = 0;  // 0: more pages follow
    pt_ar<tag_user_status> arStatus;
};

struct tag_pt_user_querystatus_rq : tag_pt_cs_rq {
    static tag_pt_user_querystatus_rq* CreateInstance();
    ~tag_pt_user_querystatus_rq() override;
    uint8_t cSubCmd = kStatusSubCmd;
    uint32_t dwStartUin = 0;

    // The pages of this pass received so far (each held with a reference).
    void AppendPage(tag_pt_user_querystatus_rs* pPage);
    const std::vector<tag_pt_user_querystatus_rs*>& GetPages() const { return m_pages; }
    size_t EntryCount() const;

private:
    std::vector<tag_pt_user_querystatus_rs*> m_pages;
};

// ---- push 129 one buddy's status ----

struct tag_pt_buddystatusupdate_rs : tag_pt_cs_rs {
    static tag_pt_buddystatusupdate_rs* CreateInstance();
    uint32_t dwUin = 0;
    uint8_t cValue4 = 0;
    uint32_t dwIP = 0;  // wire bytes
    uint16_t wValue9 = 0;
    uint16_t wStatus = 0;
    uint16_t wClientVer = 0;
    uint8_t abValue15[16] = {};
    uint32_t dwFlags = 0;
    uint32_t dwValue35 = 0;
    uint16_t wValue39 = 0;
    uint8_t cValue41 = 0;
};

// ---- 60 detail information ----

struct tag_pt_userdetailinfo_rq : tag_pt_cs_rq {
    static tag_pt_userdetailinfo_rq* CreateInstance();
    uint16_t wSubCmd = 1;
    uint32_t dwUin = 0;
    uint16_t wPackageIndex = 0;
    std::vector<uint16_t> vecTags;
    uint32_t dwPages = 0;  // packages asked for after the first (not sent)
};

struct tag_field_info {
    uint16_t wTag = 0;
    tag_st_buf bufValue;
};

struct tag_pt_userdetailinfo_rs : tag_pt_cs_rs {
    static tag_pt_userdetailinfo_rs* CreateInstance();
    uint16_t wSubCmd = 0;
    uint8_t cResult = 0;  // 0 or 1
    uint32_t dwUin = 0;
    uint16_t wPackageIndex = 0;
    std::vector<uint16_t> vecTagsToCome;
    pt_ar<tag_field_info> arFields;
};

// ---- 62 remarks ----

struct tag_pt_update_remark_rq : tag_pt_cs_rq {
    static tag_pt_update_remark_rq* CreateInstance();
    uint8_t cSubCmd = REMARK_SUB_ALL;
    uint8_t cPage = 0;        // 'h' page; 'd' its byte
    uint32_t dwUin = 0;       // 'i', 'o', 'g'
    uint32_t dwValue2 = 0;    // 'o' second word
    tag_st_stru16 strRemark;  // 'i'
    // The attachment of 'h' and 'o' requests is a tag_st_setuin.
    tag_st_setuin* GetUinSet() const { return dynamic_cast<tag_st_setuin*>(m_pAttach); }
};

struct tag_remark_info {
    uint32_t dwUin = 0;
    uint8_t cValue = 0;          // 'd' and 'g' entries only
    tag_st_stru16 strName;       // the remark (first text)
    tag_st_stru16 strMore[6];    // 'd' and 'g' entries only
};

struct tag_pt_update_remark_rs : tag_pt_cs_rs {
    static tag_pt_update_remark_rs* CreateInstance();
    uint8_t cSubCmd = 0;
    uint8_t cValue = 0;    // 'd' byte
    uint8_t cEndFlag = 0;  // 'h'
    uint8_t cResult = 0;   // 'i', 'o'
    pt_ar<tag_remark_info> arRemarks;
};

// ---- 101 VAS flags ----

struct tag_pt_buddyvasflag_rq : tag_pt_cs_rq {
    static tag_pt_buddyvasflag_rq* CreateInstance();
    uint8_t cSubCmd = 1;
    uint16_t wStartPos = 0;
    uint32_t dwPages = 0;  // pages asked for after the first (not sent)
};

struct tag_pt_buddyvasflag_info {
    uint32_t dwUin = 0;
    tag_st_buf bufFlags;
};

struct tag_pt_buddyvasflag_rs : tag_pt_cs_rs {
    static tag_pt_buddyvasflag_rs* CreateInstance();
    uint8_t cSubCmd = 0;
    bool bHasPos = false;  // false when the sub-command was not 1
    uint16_t wNextFriendPos = 0;
    uint8_t cFlagSize = 0;
    pt_ar<tag_pt_buddyvasflag_info> arInfo;
};

// ---- 103 long nicknames ----

struct tag_uin_seq {
    uint32_t dwUin = 0;
    uint32_t dwSeq = 0;
};

struct tag_pt_update_longnickname_rq : tag_pt_cs_rq {
    static tag_pt_update_longnickname_rq* CreateInstance();
    uint8_t cSubCmd = kLongNickSubCmd;
    std::vector<tag_uin_seq> vecUins;
};

struct tag_longnickname_info {
    uint32_t dwUin = 0;
    uint32_t dwSeq = 0;
    tag_st_stru16 strLNK;
};

struct tag_pt_update_longnickname_rs : tag_pt_cs_rs {
    static tag_pt_update_longnickname_rs* CreateInstance();
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    uint32_t dwNextBeginUin = 0;
    pt_ar<tag_longnickname_info> arInfo;
};

// ---- 293 head-picture information ----

// Base of both 293 requests.
struct tag_pt_userdefinehead_rq : tag_pt_cs_rq {
    uint16_t wSubCmd = 0;
};

struct tag_pt_userdefinehead_timestamp_rq : tag_pt_userdefinehead_rq {
    static tag_pt_userdefinehead_timestamp_rq* CreateInstance();
    std::vector<uint32_t> ardwUin;
};

struct tag_pt_uinimage_info {
    uint8_t cOne = 1;
    uint32_t dwUin = 0;
    uint8_t cPicType = 3;
};

struct tag_pt_userdefinehead_info_rq : tag_pt_userdefinehead_rq {
    static tag_pt_userdefinehead_info_rq* CreateInstance();
    std::vector<tag_pt_uinimage_info> vecInfo;
};

// Base of both 293 replies.
struct tag_pt_userdefinehead_rs : tag_pt_cs_rs {
    uint16_t wSubCmd = 0;
    uint8_t cValue2 = 0;
    uint32_t dwValue3 = 0;
    uint8_t cResult = 0;
};

struct tag_pt_Timestamp_info {
    uint32_t dwUin = 0;
    uint32_t dwTimestamp = 0;
    uint32_t dwValue = 0;
};

struct tag_pt_userdefinehead_timestamp_rs : tag_pt_userdefinehead_rs {
    static tag_pt_userdefinehead_timestamp_rs* CreateInstance();
    uint32_t dwValueA = 0;
    uint8_t cValueB = 0;
    pt_ar<tag_pt_Timestamp_info> arInfo;
    uint32_t dwTail = 0;
};

struct tag_pt_headimage_info {
    uint32_t dwUin = 0;
    uint16_t wKind = 0;
    uint8_t cPicType = 0;  // kind 1 only
    tag_st_buf bufHash;    // kind 1 only
    uint32_t dwValue = 0;  // kind 1 only
    uint8_t cValue = 0;    // kind 1 only
};

struct tag_pt_userdefinehead_info_rs : tag_pt_userdefinehead_rs {
    static tag_pt_userdefinehead_info_rs* CreateInstance();
    pt_ar<tag_pt_headimage_info> arInfo;
    tag_st_buf bufSign;
    uint32_t dwServer1 = 0;  // wire order as a big-endian word
    uint32_t dwServer2 = 0;
    uint32_t dwValue = 0;
};

// ---- 294 base information ----

struct tag_pt_user_simpleinfo_rq : tag_pt_cs_rq {
    static tag_pt_user_simpleinfo_rq* CreateInstance();
    uint8_t cSubCmd = 1;
    uint16_t wStartPos = 0;
    uint32_t dwPages = 0;  // pages asked for after the first (not sent)
};

struct tag_user_simpleinfo {
    uint32_t dwUin = 0;
    uint16_t wFace = 0;
    uint8_t cAge = 0;
    uint8_t cGender = 0;
    tag_st_stru16 strNick;
    uint32_t dwFlags = 0;
};

struct tag_pt_user_simpleinfo_rs : tag_pt_cs_rs {
    static tag_pt_user_simpleinfo_rs* CreateInstance();
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    uint16_t wContinuePos = 0;
    uint16_t wReserved = 0;
    pt_ar<tag_user_simpleinfo> arInfo;
    uint32_t dwTail = 0;
};

// ---- 421 black list, 2047 reverse buddy list ----

struct tag_pt_updateblacklist_rq : tag_pt_cs_rq {
    static tag_pt_updateblacklist_rq* CreateInstance();
    uint8_t cOne = 1;
    uint32_t dwSeq = 0;
    uint8_t cPage = 1;
    uint16_t wPadLen = 12;  // zero bytes after the page
};

struct tag_pt_updateblacklist_rs : tag_pt_cs_rs {
    static tag_pt_updateblacklist_rs* CreateInstance();
    uint8_t cValue = 0;
    uint8_t cResult = 0;
    tag_st_stru16 strErrorMsg;
    uint8_t cChangeFlag = 0;
    uint32_t dwSeq = 0;
    uint8_t cPageCount = 0;
    uint8_t cPageIndex = 0;
    std::vector<uint32_t> vecUins;
};

using tag_pt_reversebuddylist_rq = tag_pt_updateblacklist_rq;
using tag_pt_reversebuddylist_rs = tag_pt_updateblacklist_rs;

// ---- codecs ----

class CUpdateTeamCodec : public CCmdCodecBase<tag_pt_update_team_rq, tag_pt_update_team_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_update_team_rq* pRq) override;
};

class CUserCodecQueryStatus : public CCmdCodecBase<tag_pt_user_querystatus_rq, tag_pt_user_querystatus_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_user_querystatus_rq* pRq) override;
};

// Decodes the body of push 129; encodes nothing.
class CBuddyStatusUpdateCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_buddystatusupdate_rs> {
protected:
    bool EncodeBody() override { return false; }
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

class CUserDetailInfoCodec : public CCmdCodecBase<tag_pt_userdetailinfo_rq, tag_pt_userdetailinfo_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_userdetailinfo_rq* pRq) override;
};

class CUpdateRemarkCodec : public CCmdCodecBase<tag_pt_update_remark_rq, tag_pt_update_remark_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_update_remark_rq* pRq) override;
};

class CGetVasFlagCodec : public CCmdCodecBase<tag_pt_buddyvasflag_rq, tag_pt_buddyvasflag_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_buddyvasflag_rq* pRq) override;
};

class CUpdateLongNicknameCodec
    : public CCmdCodecBase<tag_pt_update_longnickname_rq, tag_pt_update_longnickname_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_update_longnickname_rq* pRq) override;
};

// Two requests and two replies: the reply record made follows the reply's
// sub-command (7 timestamps, 2 and 5 addresses; others give no record).
class CUserDefinedHeadCodec : public CCmdCodecCommon {
public:
    bool Encode(tag_pt_obj* pRq, CByteBuffer& out) override;
    bool Decode(const uint8_t* pData, uint32_t dwLen, tag_pt_obj** ppRs, tag_pt_obj* pRq) override;
    bool DecodeInto(const uint8_t* pData, uint32_t dwLen, tag_pt_obj* pRs, tag_pt_obj* pRq) override;
    bool DecodeBuffer(const CByteBuffer& buf, tag_pt_obj** ppRs, tag_pt_obj* pRq) override {
        return Decode(buf.GetData(), buf.GetLength(), ppRs, pRq);
    }

private:
    bool DecodeTimestamp(CCommPack& r, tag_pt_userdefinehead_timestamp_rs& rs);
    bool DecodeUrl(CCommPack& r, tag_pt_userdefinehead_info_rs& rs);
};

class CUserSimpleInfoCodec : public CCmdCodecBase<tag_pt_user_simpleinfo_rq, tag_pt_user_simpleinfo_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_user_simpleinfo_rq* pRq) override;
};

// The black list and the reverse buddy list share one layout.
class CUpdateBlackListCodec : public CCmdCodecBase<tag_pt_updateblacklist_rq, tag_pt_updateblacklist_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_updateblacklist_rq* pRq) override;
};

class CReverseBuddyListCodec : public CUpdateBlackListCodec {};
