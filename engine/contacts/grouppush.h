#pragma once
// CGroupPushDecoder reads the payload of a group system message (pushes 23
// and 206, the sender being the group) into a typed record chosen by the
// system-message sub-command. Integers are big-endian; a text8 is a byte
// count and the bytes, a blob16 a u16 count and the bytes. Texts are code
// page 936, except under 0x54 to 0x57, which are UTF-8. Group messages
// (0x20, 0x2B, 0x52) are read by the message centre's decoder.
// Core thread; the decoder keeps nothing between calls but its ok flag.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/contacts/msgcodec.h"

enum : uint16_t {
    GROUP_SYSMSG_MSG = 0x20,
    GROUP_SYSMSG_NEWMEMBER = 0x21,
    GROUP_SYSMSG_MEMEXIT = 0x22,
    GROUP_SYSMSG_REQUIRE = 0x23,
    GROUP_SYSMSG_ACCEPT = 0x24,
    GROUP_SYSMSG_REJECT = 0x25,
    GROUP_SYSMSG_CREATE = 0x26,
    GROUP_SYSMSG_P2PMSG = 0x27,
    GROUP_SYSMSG_DISCP2PMSG = 0x28,
    GROUP_SYSMSG_BROADCAST = 0x29,
    GROUP_SYSMSG_DISCMSG = 0x2A,
    GROUP_SYSMSG_MSG2 = 0x2B,
    GROUP_SYSMSG_MGRCHANGE = 0x2C,
    GROUP_SYSMSG_SVRTOCLIENT = 0x2D,
    GROUP_SYSMSG_MGR_INVITEMEM = 0x2E,
    GROUP_SYSMSG_SEQCHANGE = 0x2F,
    GROUP_SYSMSG_0x50 = 0x50,
    GROUP_SYSMSG_MSG_UTF = 0x52,
    GROUP_SYSMSG_DISCMSG_UTF = 0x53,
    GROUP_SYSMSG_REQUIRE_UTF = 0x54,
    GROUP_SYSMSG_ACCEPT_UTF = 0x55,
    GROUP_SYSMSG_REJECT_UTF = 0x56,
    GROUP_SYSMSG_MGR_INVITEMEM_UTF = 0x57,
};

// Most group system messages start with the group code and a kind byte.
struct tag_pt_grouppush_rs : tag_pt_cs_rs {
    uint32_t dwGroupCode = 0;
    uint8_t cKind = 0;
};

// 0x21 (member added; cType) and 0x22 (member left; cType is the operation).
struct tag_pt_groupmemnew_rs : tag_pt_grouppush_rs {
    static tag_pt_groupmemnew_rs* CreateInstance() { return new tag_pt_groupmemnew_rs(); }
    uint32_t dwMemberUin = 0;
    uint8_t cType = 0;
    uint32_t dwOperatorUin = 0;  // 0x21 types 2, 3; 0x22 operations 1, 3
    tag_st_stru16 strText;
    tag_st_buf bufBlob;
};

// 0x23, 0x54: a join request.
struct tag_pt_grouprequire_rs : tag_pt_grouppush_rs {
    static tag_pt_grouprequire_rs* CreateInstance() { return new tag_pt_grouprequire_rs(); }
    uint32_t dwRequesterUin = 0;
    tag_st_stru16 strText;
    tag_st_buf bufBlob1;
    tag_st_buf bufBlob2;
};

// 0x24, 0x55 (accepted) and 0x25, 0x56 (rejected).
struct tag_pt_groupaccept_rs : tag_pt_grouppush_rs {
    static tag_pt_groupaccept_rs* CreateInstance() { return new tag_pt_groupaccept_rs(); }
    uint32_t dwAdminUin = 0;
    tag_st_stru16 strText;
    tag_st_buf bufBlob;
};

// 0x26.
struct tag_pt_groupcreate_rs : tag_pt_grouppush_rs {
    static tag_pt_groupcreate_rs* CreateInstance() { return new tag_pt_groupcreate_rs(); }
    uint32_t dwValue = 0;
    tag_st_buf bufBlob;
};

// 0x27 and 0x28: three u32 after the kind.
struct tag_pt_groupp2p_base_rs : tag_pt_grouppush_rs {
    uint32_t adwValues[3] = {};
    tag_st_buf bufBlob;
};
struct tag_pt_groupp2pmsg_rs : tag_pt_groupp2p_base_rs {
    static tag_pt_groupp2pmsg_rs* CreateInstance() { return new tag_pt_groupp2pmsg_rs(); }
};
struct tag_pt_discp2pmsg_rs : tag_pt_groupp2p_base_rs {
    static tag_pt_discp2pmsg_rs* CreateInstance() { return new tag_pt_discp2pmsg_rs(); }
};

// 0x29: five u32 (no kind byte).
struct tag_pt_groupbroadcase_rs : tag_pt_cs_rs {
    static tag_pt_groupbroadcase_rs* CreateInstance() { return new tag_pt_groupbroadcase_rs(); }
    uint32_t adwValues[5] = {};
    tag_st_buf bufBlob;
};

// 0x2A, 0x53: five u32 after the kind.
struct tag_pt_discmsg_rs : tag_pt_grouppush_rs {
    static tag_pt_discmsg_rs* CreateInstance() { return new tag_pt_discmsg_rs(); }
    uint32_t adwValues[5] = {};
    tag_st_buf bufBlob;
};

// 0x2C: types 0 to 3 carry a u32 and a byte, type 255 two u32.
struct tag_pt_groupmgrchange_rs : tag_pt_grouppush_rs {
    static tag_pt_groupmgrchange_rs* CreateInstance() { return new tag_pt_groupmgrchange_rs(); }
    uint8_t cType = 0;
    uint32_t dwValue1 = 0;
    uint8_t cByte = 0;
    uint32_t dwValue2 = 0;
};

// 0x2D: a blob when the byte is 1.
struct tag_pt_groupsvrtoclient_rs : tag_pt_grouppush_rs {
    static tag_pt_groupsvrtoclient_rs* CreateInstance() { return new tag_pt_groupsvrtoclient_rs(); }
    uint32_t adwValues[3] = {};
    uint8_t cByte = 0;
    uint32_t dwValue4 = 0;
    tag_st_buf bufBlob;
};

// 0x2E, 0x57: administrator invitation events; types 1 and 4 carry one more blob.
struct tag_pt_group_managerinvitemem_rs : tag_pt_grouppush_rs {
    static tag_pt_group_managerinvitemem_rs* CreateInstance() { return new tag_pt_group_managerinvitemem_rs(); }
    uint8_t cType = 0;
    uint32_t dwValue = 0;
    uint32_t dwMemberUin = 0;
    tag_st_stru16 strText;
    tag_st_buf bufBlob1;  // types 1 and 4
    tag_st_buf bufBlob2;
};

// 0x2F: the group's sequences changed.
struct tag_pt_group_seqchange_rs : tag_pt_grouppush_rs {
    static tag_pt_group_seqchange_rs* CreateInstance() { return new tag_pt_group_seqchange_rs(); }
    static constexpr uint32_t kPayloadLen = 22;
    uint8_t cByte = 0;
    uint32_t dwInfoSeq = 0;
    uint32_t dwValue = 0;
    uint32_t dwCardSeq = 0;
    uint32_t dwValue2 = 0;
};

class CGroupPushDecoder {
public:
    // The payload is read in place. True with a record (one reference for
    // the caller) for a readable payload; true without one for a
    // sub-command that has no layout here; false, with nothing handed out
    // and the broken-codec log, for a payload cut short.
    bool Decode(uint16_t wSubCmd, const tag_st_buf& payload, tag_pt_cs_rs** ppOut);
    bool IsOK() const { return m_bOK != 0; }

private:
    uint8_t m_bOK = 1;
    CGroupMsgDecoder m_msgDecoder;
};
