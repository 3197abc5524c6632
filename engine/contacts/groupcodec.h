#pragma once
// The group command (CS 2): every group request starts its body with a
// one-byte group sub-command that selects the rest. CCsGroupCodec writes a
// request body and reads its reply through one table of 58 sub-commands
// (GroupCodecTable), each with an encoder and a decoder; the reply handed
// out is the typed record of the row (or, after a failure, the generic
// tag_pt_group_rs holding the sub-command only).
//
// Wire rules: integers big-endian; a uin is its low 32 bits; a text8 is a
// byte count and that many UTF-8 bytes (a text longer than 255 bytes is
// refused, never cut); a blob16 is a u16 count and the bytes; an error text
// is every byte left in the reply. Reply texts are UTF-8, except the error
// texts of the message rows (10, 26, 42), which are code page 936.
//
// The message rows use the message centre's records (tag_pt_group_msg_rq and
// tag_pt_group_msg_rs, msgcodec.h) and its codec.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/contacts/msgcodec.h"
#include "engine/net/cscodec.h"

// Group sub-commands the engine and the message centre send, and a few more.
enum : uint8_t {
    GROUP_SUB_CREATE = 1,
    GROUP_SUB_MODIFYMEM = 2,
    GROUP_SUB_MODIFYINFO = 3,
    GROUP_SUB_READINFO_OLD = 4,
    GROUP_SUB_CONFIRM = 5,
    GROUP_SUB_FINGER = 6,
    GROUP_SUB_ADD = 7,
    GROUP_SUB_ACK = 8,
    GROUP_SUB_EXIT = 9,
    GROUP_SUB_MSG_OLD = 10,
    GROUP_SUB_STATMEM = 11,
    GROUP_SUB_READMEM = 12,
    GROUP_SUB_MYCREATE = 13,
    GROUP_SUB_GET_SEQ = 25,
    GROUP_SUB_MSG_OLD2 = 26,
    GROUP_SUB_SET_MANAGER = 27,
    GROUP_SUB_SHIFT_MANAGER = 28,
    GROUP_SUB_DISBAND = 29,
    GROUP_SUB_FETCH_SIGNATURE = 30,
    GROUP_SUB_CONFIG = 32,
    GROUP_SUB_COMMITCONFIG = 33,
    GROUP_SUB_RECENT_TALKTIME = 34,
    GROUP_SUB_GETMEM_EMAIL = 35,
    GROUP_SUB_SET_MSGMASK = 38,
    GROUP_SUB_GET_MSGMASK = 39,
    GROUP_SUB_MSG = 42,
    GROUP_SUB_READINFO = 114,
    GROUP_SUB_GETMEM_EMAIL2 = 116,
    GROUP_SUB_FETCH_MEM_SIGNATURE = 118,
    GROUP_SUB_SETMEMREMARK = 142,
    GROUP_SUB_GET_ALLREMARKNAME = 143,
    GROUP_SUB_GET_MEMREMARK = 144,
};

// Kinds of sub-command 8.
enum : uint8_t {
    GROUP_ACK_REQUEST_JOIN = 1,
    GROUP_ACK_ADM_ACCEPT = 2,
    GROUP_ACK_ADM_DENY = 3,
    GROUP_ACK_ACCEPT_INVITE = 12,
    GROUP_ACK_DENY_INVITE = 13,
};

// ---- requests ----

// A group request; a row whose body is empty takes this record as it is.
struct tag_pt_group_rq : tag_pt_cs_rq {
    static tag_pt_group_rq* CreateInstance() { return Make<tag_pt_group_rq>(0); }
    // A new request of the type with command 2 and the sub-command set.
    template <class T>
    static T* Make(uint8_t cSubCmd) {
        T* rq = new T();
        rq->wCmd = CS_CMD_GROUP;
        rq->cSubCmd = cSubCmd;
        return rq;
    }
    uint8_t cSubCmd = 0;
};

// Rows 5, 7, 9, 11, 25, 29, 30: the group uin alone.
struct tag_pt_group_uin_rq : tag_pt_group_rq {
    uint32_t dwGroupUin = 0;
};
struct tag_pt_group_add_rq : tag_pt_group_uin_rq {
    static tag_pt_group_add_rq* CreateInstance() { return Make<tag_pt_group_add_rq>(GROUP_SUB_ADD); }
    uint64_t u64CallerValue = 0;  // not sent: handed back with the result
};
struct tag_pt_group_statmem_rq : tag_pt_group_uin_rq {
    static tag_pt_group_statmem_rq* CreateInstance() { return Make<tag_pt_group_statmem_rq>(GROUP_SUB_STATMEM); }
};

// Rows 4, 28, 114, 118, 144: the group uin and one more u32.
struct tag_pt_group_uin2_rq : tag_pt_group_uin_rq {
    uint32_t dwValue = 0;
};
struct tag_pt_group_get_memremark_rq : tag_pt_group_uin2_rq {  // dwValue: the member uin
    static tag_pt_group_get_memremark_rq* CreateInstance() {
        return Make<tag_pt_group_get_memremark_rq>(GROUP_SUB_GET_MEMREMARK);
    }
};

// Rows 27, 33, 34: the group uin, a u32 and a byte.
struct tag_pt_group_uin2b_rq : tag_pt_group_uin2_rq {
    uint8_t cByte = 0;
};
struct tag_pt_group_commitconfig_rq : tag_pt_group_uin2b_rq {  // cByte: the configuration
    static tag_pt_group_commitconfig_rq* CreateInstance() {
        return Make<tag_pt_group_commitconfig_rq>(GROUP_SUB_COMMITCONFIG);
    }
};

struct tag_pt_group_readinfo_rs;

// Base information (114; 4 is the same body). dwValue: the start member uin.
// The pages of one walk hang on the request until its last page.
struct tag_pt_group_readinfo_rq : tag_pt_group_uin2_rq {
    static tag_pt_group_readinfo_rq* CreateInstance() {
        return Make<tag_pt_group_readinfo_rq>(GROUP_SUB_READINFO);
    }
    ~tag_pt_group_readinfo_rq() override;
    // Keeps a reference on the page.
    void AppendPage(tag_pt_group_readinfo_rs* pPage);
    const std::vector<tag_pt_group_readinfo_rs*>& GetPages() const { return m_pages; }

    uint32_t dwQuiet = 0;  // not sent: the list refresh asked for it

private:
    std::vector<tag_pt_group_readinfo_rs*> m_pages;
};

// Sequences (25).
struct tag_pt_group_get_seq_rq : tag_pt_group_uin_rq {
    static tag_pt_group_get_seq_rq* CreateInstance() { return Make<tag_pt_group_get_seq_rq>(GROUP_SUB_GET_SEQ); }
    uint32_t dwQuiet = 0;  // not sent
};

// Member information (12): the group uin and one u32 per member.
struct tag_pt_group_readmem_rq : tag_pt_group_uin_rq {
    static tag_pt_group_readmem_rq* CreateInstance() { return Make<tag_pt_group_readmem_rq>(GROUP_SUB_READMEM); }
    std::vector<uint32_t> vUins;
};

// Simple cards (143).
struct tag_pt_group_get_allremarkname_rq : tag_pt_group_uin_rq {
    static tag_pt_group_get_allremarkname_rq* CreateInstance() {
        return Make<tag_pt_group_get_allremarkname_rq>(GROUP_SUB_GET_ALLREMARKNAME);
    }
    uint32_t dwCardSeq = 0;
    uint32_t dwStartUin = 0;
    uint32_t dwPages = 0;  // not sent: pages asked for so far in this walk
};

// Find (6).
struct tag_pt_group_finger_rq : tag_pt_group_rq {
    static tag_pt_group_finger_rq* CreateInstance() { return Make<tag_pt_group_finger_rq>(GROUP_SUB_FINGER); }
    uint8_t cSearchKind = 1;
    uint32_t dwGroupCode = 0;
};

// Join, answers and invitations (8). Kind 1 carries the blob before the
// uin; kinds 2, 3, 12 and 13 after the text; other kinds none.
struct tag_pt_group_ack_rq : tag_pt_group_uin_rq {
    static tag_pt_group_ack_rq* CreateInstance() { return Make<tag_pt_group_ack_rq>(GROUP_SUB_ACK); }
    uint8_t cKind = 0;
    uint32_t dwOtherUin = 0;  // requester or inviter; 0 for kind 1
    tag_st_stru16 strText;
    tag_st_buf bufBlob;
};

// Member list change (2). Operation 3 carries a count and a text.
struct tag_pt_group_modifymem_rq : tag_pt_group_uin_rq {
    static tag_pt_group_modifymem_rq* CreateInstance() {
        return Make<tag_pt_group_modifymem_rq>(GROUP_SUB_MODIFYMEM);
    }
    uint8_t cOperation = 1;
    std::vector<uint32_t> vUins;
    tag_st_stru16 strText;
};

// Create (1).
struct tag_pt_group_create_rq : tag_pt_group_rq {
    static tag_pt_group_create_rq* CreateInstance() { return Make<tag_pt_group_create_rq>(GROUP_SUB_CREATE); }
    uint8_t cByte1 = 0;
    uint8_t cByte2 = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    tag_st_stru16 strText1;
    uint16_t wValue = 0;
    tag_st_stru16 strText2;
    tag_st_stru16 strText3;
    std::vector<uint32_t> vUins;
};

// Group information change (3): kind 1 and kind 2 carry fields.
struct tag_pt_group_modifyinfo_rq : tag_pt_group_uin_rq {
    static tag_pt_group_modifyinfo_rq* CreateInstance() {
        return Make<tag_pt_group_modifyinfo_rq>(GROUP_SUB_MODIFYINFO);
    }
    uint8_t cKind = 0;
    uint8_t cByte = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    tag_st_stru16 strText1;
    uint16_t wValue = 0;
    tag_st_stru16 strText2;
    tag_st_stru16 strText3;
};

struct tag_pt_group_config_info {
    uint32_t dwGroupUin = 0;
    uint32_t dwValue = 0;
    uint8_t cConfig = 0;
};

// Configuration list (32): u16 count and the entries.
struct tag_pt_group_config_rq : tag_pt_group_rq {
    static tag_pt_group_config_rq* CreateInstance() { return Make<tag_pt_group_config_rq>(GROUP_SUB_CONFIG); }
    std::vector<tag_pt_group_config_info> vEntries;
};

// Uin lists (35, 116): the group uin, a byte count and the uins.
struct tag_pt_group_uinlist_rq : tag_pt_group_uin_rq {
    static tag_pt_group_uinlist_rq* CreateInstance() {
        return Make<tag_pt_group_uinlist_rq>(GROUP_SUB_GETMEM_EMAIL);
    }
    std::vector<uint32_t> vUins;
};

// (group uin, mask byte) entries of 38 and 39.
struct tag_pt_uin_msgmask_info {
    uint32_t dwGroupUin = 0;
    uint8_t cMask = 0;
};
using tag_pt_uin_msgmask_getinfo = tag_pt_uin_msgmask_info;

struct tag_pt_group_msgmask_list_rq : tag_pt_group_rq {
    std::vector<tag_pt_uin_msgmask_info> vEntries;
};
struct tag_pt_group_set_msgmask_rq : tag_pt_group_msgmask_list_rq {
    static tag_pt_group_set_msgmask_rq* CreateInstance() {
        return Make<tag_pt_group_set_msgmask_rq>(GROUP_SUB_SET_MSGMASK);
    }
};
struct tag_pt_group_get_msgmask_rq : tag_pt_group_msgmask_list_rq {
    static tag_pt_group_get_msgmask_rq* CreateInstance() {
        return Make<tag_pt_group_get_msgmask_rq>(GROUP_SUB_GET_MSGMASK);
    }
};

// One card of 142.
struct tag_pt_group_memremark_info {
    uint32_t dwMemberUin = 0;
    uint32_t dwCardFlags = 0;
    tag_st_stru16 strName;
    uint8_t cCardByte = 0;
    tag_st_stru16 strText2;
    tag_st_stru16 strText3;
    tag_st_stru16 strText4;
};

// Member cards (142). The engine keeps the caller's card record as the attachment.
struct tag_pt_group_setmemremark_rq : tag_pt_group_uin_rq {
    static tag_pt_group_setmemremark_rq* CreateInstance() {
        return Make<tag_pt_group_setmemremark_rq>(GROUP_SUB_SETMEMREMARK);
    }
    std::vector<tag_pt_group_memremark_info> vCards;
};

// ---- replies ----

// Every group reply: the sub-command and, for most, the result byte.
struct tag_pt_group_rs : tag_pt_cs_rs {
    static tag_pt_group_rs* CreateInstance() { return new tag_pt_group_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
};

// Result 0: a group uin; the listed failures: an error text.
struct tag_pt_group_result_rs : tag_pt_group_rs {
    uint32_t dwGroupUin = 0;
    tag_st_stru16 strError;
};
#define GROUP_RESULT_RS(Name) \
    struct Name : tag_pt_group_result_rs { \
        static Name* CreateInstance() { return new Name(); } \
    }
GROUP_RESULT_RS(tag_pt_group_modifymem_rs);
GROUP_RESULT_RS(tag_pt_group_confirm_rs);
GROUP_RESULT_RS(tag_pt_group_ack_rs);
GROUP_RESULT_RS(tag_pt_group_exit_rs);
GROUP_RESULT_RS(tag_pt_group_disband_rs);
#undef GROUP_RESULT_RS

struct tag_pt_group_create_rs : tag_pt_group_result_rs {
    static tag_pt_group_create_rs* CreateInstance() { return new tag_pt_group_create_rs(); }
    uint32_t dwGroupCode = 0;
};

struct tag_pt_group_add_rs : tag_pt_group_result_rs {
    static tag_pt_group_add_rs* CreateInstance() { return new tag_pt_group_add_rs(); }
    uint8_t cReply = 0;  // handed to the shell with the result
};

// One member of a base-information page.
struct tag_pt_groupmem {
    uint32_t dwUin = 0;
    uint8_t cByte1 = 0;
    uint8_t cByte2 = 0;
};

// Base information (4 and 114). Fields 5 to 23 come with flags bit 0,
// 24 to 26 with bit 1; some depend on the client version.
struct tag_pt_group_readinfo_rs : tag_pt_group_rs {
    static tag_pt_group_readinfo_rs* CreateInstance() { return new tag_pt_group_readinfo_rs(); }
    static constexpr uint32_t kFlagBase = 0x01;
    static constexpr uint32_t kFlagMembers = 0x02;

    uint32_t dwGroupUin = 0;
    uint32_t dwGroupCode = 0;
    uint32_t dwFlags = 0;
    uint8_t cKind = 0;
    uint32_t dwValue6 = 0;
    uint32_t dwValue7 = 0;
    uint32_t dwBase1 = 0;
    uint8_t cBase2 = 0;
    uint32_t dwBase3 = 0;
    uint16_t wBase4 = 0;
    uint32_t dwBase5 = 0;
    uint16_t wBase6 = 0;
    uint8_t cBase7 = 0;
    uint32_t dwBase8 = 0;
    uint32_t dwInfoSeq = 0;
    tag_st_stru16 strText1;
    uint16_t wBase9 = 0;
    tag_st_stru16 strText2;
    tag_st_stru16 strText3;
    tag_st_buf bufBytes;
    uint8_t cExtra = 0;
    uint8_t cByte23 = 0;
    uint32_t dwNextStartUin = 0;
    uint8_t cMore = 0;
    pt_ar<tag_pt_groupmem> arMembers;
    tag_st_stru16 strError;
};

// Fields of base information whose presence depends on the client version
// (major x 100 + minor): 7 for 1801-2010 and from 4561, 22 from 2868, 23
// from 3000. Every other field number answers true.
bool GroupBaseInfoHasField(int nField, uint32_t dwClientVersion);

// One group found by 6.
struct tag_pt_group_finger_info {
    uint32_t dwGroupUin = 0;
    uint32_t dwGroupCode = 0;
    uint8_t cKind = 0;
    uint32_t dwValue = 0;
    uint32_t dwBase1 = 0;
    uint32_t dwBase3 = 0;
    uint32_t dwBase5 = 0;
    uint16_t wBase6 = 0;
    tag_st_stru16 strText1;
    uint16_t wBase9 = 0;
    uint8_t cBase2 = 0;
    tag_st_stru16 strText4;
    tag_st_buf bufBytes;
};

struct tag_pt_group_finger_rs : tag_pt_group_rs {
    static tag_pt_group_finger_rs* CreateInstance() { return new tag_pt_group_finger_rs(); }
    uint8_t cByte = 0;
    pt_ar<tag_pt_group_finger_info> arGroups;
    tag_st_stru16 strError;
};

// Member statuses (11): the online members.
struct tag_pt_group_statmem_rs : tag_pt_group_result_rs {
    static tag_pt_group_statmem_rs* CreateInstance() { return new tag_pt_group_statmem_rs(); }
    uint8_t cByte = 0;
    std::vector<uint32_t> vOnline;
};

struct tag_pt_group_readmem_info {
    uint32_t dwUin = 0;
    uint16_t wFace = 0;
    uint8_t cAge = 0;
    uint8_t cGender = 0;  // as the server sends it
    tag_st_stru16 strNick;
    uint32_t dwFlags = 0;
};

// Member information (12).
struct tag_pt_group_readmem_rs : tag_pt_group_result_rs {
    static tag_pt_group_readmem_rs* CreateInstance() { return new tag_pt_group_readmem_rs(); }
    pt_ar<tag_pt_group_readmem_info> arMembers;
};

struct tag_pt_group_mycreate_id {
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
};

struct tag_pt_group_mycreate_rs : tag_pt_group_rs {
    static tag_pt_group_mycreate_rs* CreateInstance() { return new tag_pt_group_mycreate_rs(); }
    std::vector<tag_pt_group_mycreate_id> vIds;
    tag_st_stru16 strError;
};

// Member cards set (142): result 0 lists the members set.
struct tag_pt_group_setmemremark_rs : tag_pt_group_result_rs {
    static tag_pt_group_setmemremark_rs* CreateInstance() { return new tag_pt_group_setmemremark_rs(); }
    std::vector<uint32_t> vMembers;
};

struct tag_pt_group_mem_remarkname {
    uint32_t dwMemberUin = 0;
    tag_st_stru16 strName;
};

// Simple cards (143).
struct tag_pt_group_get_allremarkname_rs : tag_pt_group_result_rs {
    static tag_pt_group_get_allremarkname_rs* CreateInstance() { return new tag_pt_group_get_allremarkname_rs(); }
    uint32_t dwCardSeq = 0;
    uint32_t dwNextStartUin = 0;  // 0: the last page
    pt_ar<tag_pt_group_mem_remarkname> arCards;
};

// Detail card (144).
struct tag_pt_group_get_memremark_rs : tag_pt_group_result_rs {
    static tag_pt_group_get_memremark_rs* CreateInstance() { return new tag_pt_group_get_memremark_rs(); }
    uint32_t dwMemberUin = 0;
    tag_st_stru16 strName;
    uint8_t cCardByte = 0;
    tag_st_stru16 strText2;
    tag_st_stru16 strText3;
    tag_st_stru16 strText4;
};

// Sequences (25).
struct tag_pt_group_get_seq_rs : tag_pt_group_result_rs {
    static tag_pt_group_get_seq_rs* CreateInstance() { return new tag_pt_group_get_seq_rs(); }
    uint32_t dwInfoSeq = 0;
    uint32_t dwValue = 0;
    uint32_t dwCardSeq = 0;
    uint32_t dwValue2 = 0;
};

struct tag_pt_group_set_manager_rs : tag_pt_group_rs {
    static tag_pt_group_set_manager_rs* CreateInstance() { return new tag_pt_group_set_manager_rs(); }
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    uint32_t dwValue3 = 0;
    uint8_t cByte = 0;
    tag_st_stru16 strError;
};

struct tag_pt_group_shift_manager_rs : tag_pt_group_rs {
    static tag_pt_group_shift_manager_rs* CreateInstance() { return new tag_pt_group_shift_manager_rs(); }
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    uint32_t dwValue3 = 0;
    tag_st_stru16 strError;
};

struct tag_pt_group_fetch_signature_rs : tag_pt_group_rs {
    static tag_pt_group_fetch_signature_rs* CreateInstance() { return new tag_pt_group_fetch_signature_rs(); }
    uint32_t adwValues[4] = {};
    uint8_t abBytes16[16] = {};
    uint32_t dwValue5 = 0;
    uint8_t abBytes4[4] = {};
    tag_st_buf bufBlob;
};

struct tag_pt_group_fetch_mem_signature_rs : tag_pt_group_rs {
    static tag_pt_group_fetch_mem_signature_rs* CreateInstance() {
        return new tag_pt_group_fetch_mem_signature_rs();
    }
    uint32_t adwValues[8] = {};
    tag_st_buf bufBlob;
};

// Configuration list (32): no result byte.
struct tag_pt_group_config_rs : tag_pt_group_rs {
    static tag_pt_group_config_rs* CreateInstance() { return new tag_pt_group_config_rs(); }
    std::vector<tag_pt_group_config_info> vEntries;
};

struct tag_pt_group_commitconfig_rs : tag_pt_group_result_rs {
    static tag_pt_group_commitconfig_rs* CreateInstance() { return new tag_pt_group_commitconfig_rs(); }
    uint32_t dwValue = 0;
};

struct tag_pt_group_lasttalktime {
    uint32_t dwUin = 0;
    uint16_t wValue = 0;
};

struct tag_pt_group_recent_talktime_rs : tag_pt_group_rs {
    static tag_pt_group_recent_talktime_rs* CreateInstance() { return new tag_pt_group_recent_talktime_rs(); }
    uint8_t cByte = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    std::vector<tag_pt_group_lasttalktime> vEntries;
    tag_st_stru16 strError;
};

struct tag_pt_group_email_info {
    uint32_t dwUin = 0;
    uint32_t dwFlags = 0;
    tag_st_stru16 strText;  // only when flags has bit 0x02 (35)
};

// 35 and 116: three fields before the result byte.
struct tag_pt_group_getmem_email_rs : tag_pt_group_rs {
    static tag_pt_group_getmem_email_rs* CreateInstance() { return new tag_pt_group_getmem_email_rs(); }
    uint32_t dwValue1 = 0;
    uint16_t wValue2 = 0;
    uint32_t dwValue3 = 0;
    pt_ar<tag_pt_group_email_info> arEntries;
};

struct tag_pt_group_set_msgmask_rs : tag_pt_group_rs {
    static tag_pt_group_set_msgmask_rs* CreateInstance() { return new tag_pt_group_set_msgmask_rs(); }
};

// Masks (39): the entries follow whatever the result.
struct tag_pt_group_get_msgmask_rs : tag_pt_group_rs {
    static tag_pt_group_get_msgmask_rs* CreateInstance() { return new tag_pt_group_get_msgmask_rs(); }
    std::vector<tag_pt_uin_msgmask_getinfo> vEntries;
};

// ---- the codec ----

class CCsGroupCodec;

// One row of the sub-command table; a null routine writes or reads nothing
// after the sub-command byte.
struct tag_group_codec_row {
    uint32_t dwSubCmd;
    bool (*pEncode)(CCsGroupCodec& codec, tag_pt_cs_rq& rq, CCommPack& w);
    bool (*pDecode)(CCsGroupCodec& codec, CCommPack& r);
};

// The 58 rows in lookup order, ended by {0xFFFFFFFF, null, null}.
extern const tag_group_codec_row GroupCodecTable[];
constexpr size_t kGroupCodecRows = 58;
// The first row of the sub-command; null when none.
const tag_group_codec_row* FindGroupCodecRow(uint32_t dwSubCmd);

class CCsGroupCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_group_rs> {
public:
    CCsGroupCodec();
    ~CCsGroupCodec() override;
    CCsGroupCodec(const CCsGroupCodec&) = delete;
    CCsGroupCodec& operator=(const CCsGroupCodec&) = delete;

    // The version the base-information decoder reads for (the program's by default).
    void SetClientVersion(uint32_t dwVersion) { m_dwClientVersion = dwVersion; }
    uint32_t GetClientVersion() const { return m_dwClientVersion; }

    // Hands out the row's typed reply when decoding succeeded, else the
    // generic reply holding the sub-command.
    bool Decode(const uint8_t* pData, uint32_t dwLen, tag_pt_obj** ppRs, tag_pt_obj* pRq) override;
    // Fills the given generic reply (the typed one stays current until the next call).
    bool DecodeInto(const uint8_t* pData, uint32_t dwLen, tag_pt_obj* pRs, tag_pt_obj* pRq) override;

    // ---- for the row routines ----
    // Makes the row's reply record current (the previous one is dropped)
    // with the sub-command copied in.
    template <class T>
    T* MakeCurrent() {
        T* rs = T::CreateInstance();
        SetCurrent(rs);
        return rs;
    }
    tag_pt_cs_rs* GetCurrent() const { return m_pCurrent; }
    // Takes over the caller's reference.
    void SetCurrent(tag_pt_cs_rs* pRs);
    uint8_t CurrentSubCmd() const { return m_cSubCmd; }
    // The whole reply body of the decode under way (the message rows hand it on).
    const uint8_t* BodyData() const { return m_pBody; }
    uint32_t BodyLen() const { return m_dwBody; }
    CCsGroupMsgCodec& MsgCodec() { return m_msgCodec; }

    // A text8 read and converted (UTF-8 or code page 936 by the text option).
    bool GetText8(CCommPack& r, tag_st_stru16& out);
    // Every byte left as an error text.
    bool GetErrorText(CCommPack& r, tag_st_stru16& out);
    bool GetBlob16(CCommPack& r, tag_st_buf& out);

protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_cs_rq* pRq) override;

private:
    tag_pt_cs_rs* m_pCurrent = nullptr;
    uint8_t m_cSubCmd = 0;
    uint32_t m_dwClientVersion;
    const uint8_t* m_pBody = nullptr;
    uint32_t m_dwBody = 0;
    CCsGroupMsgCodec m_msgCodec;
};

// Writers shared with the group engine's tests and the fuzz target.
bool PutGroupText8(CCommPack& w, const tag_st_stru16& text);
bool PutGroupBlob16(CCommPack& w, const tag_st_buf& blob);
