#pragma once
// Information records passed between the engine's components, its stores and
// the shell: users, buddy teams, groups, group members, found users and
// message packets with their elements. Each is reference-counted (count 1 when
// made by CreateInstance) and frees what it owns in its destructor.
#include <cstdint>
#include <set>
#include <vector>

#include "engine/base/records.h"

constexpr int32_t kUserStatusOnline = 10;
constexpr int32_t kUserStatusOffline = 20;

// One user: a buddy, a stranger or the own account. Members named after a
// key are stored under that key in the "user" table.
struct tag_user_info : tag_st_obj {
    static tag_user_info* CreateInstance() { return new tag_user_info(); }
    static bool CreateInstance(tag_user_info** out);
    // A new record (count 1) holding a deep copy of every field.
    tag_user_info* Clone() const { return new tag_user_info(*this); }

    // Flag bits that a server flag word never replaces.
    static constexpr uint32_t kFlagKeptBits = 0x40042080;

    // The server's flag word; the kept bits stay as they were.
    void SetFlagFromServer(uint32_t flags) { dwFLAG = (dwFLAG & kFlagKeptBits) | (flags & ~kFlagKeptBits); }
    // Gender as stored: the server's value plus 1 (255 = never filled).
    void SetGenderFromServer(uint8_t gender) { cGD = uint8_t(gender + 1); }
    // 0, 1 and 2 are kept, anything else is stored as 2.
    void SetSyll(uint8_t v) { cSYLL = v <= 2 ? v : 2; }
    // A two-byte text whose first character '0'-'4' gives 0-4, any other 1.
    // Other lengths leave the value; false then.
    bool SetIallFromText(const uint8_t* text, uint32_t n);
    // A decimal text whose last byte is its terminator; the face is the number / 3.
    bool SetFaceFromText(const uint8_t* text, uint32_t n);
    // Year in bits 31-16, month in 15-8, day in 7-0.
    void SetBirthday(uint32_t v) {
        wBHY = uint16_t(v >> 16);
        cBHM = uint8_t(v >> 8);
        cBHD = uint8_t(v);
    }

    uint64_t uUin = 0;
    uint8_t cUT = 0;
    uint8_t cCF = 0;
    tag_st_stru16 strNK;          // nickname
    int16_t sFI = 0;              // face number
    uint8_t cAGE = 0;
    uint8_t cGD = 255;            // gender + 1
    uint32_t dwFLAG = 0;
    uint32_t dwFLAGEX = 0;
    tag_st_buf bufVASFLG;         // value-added-service flags
    uint32_t dwRecentRoam = 0;    // own record: recent-contacts roaming flag
    tag_st_stru16 strLNK;         // long nickname
    uint32_t dwLNKS = 0;          // long-nickname sequence
    tag_st_stru16 strRN;          // remark name
    // Connection values (not stored).
    uint32_t dwConnValue = 0;
    uint32_t dwIP = 0;            // IPv4 address
    int32_t nStatus = kUserStatusOffline;
    int16_t sClientVer = 0;
    uint32_t dwStatusWord = 0;
    tag_st_stru16 strConnText;
    tag_st_buf bufTempSession;
    // Head picture.
    tag_st_stru16 strHPATH;       // local path
    uint32_t dwHTMS = 0;          // time stamp of the stored picture
    uint32_t dwHTMSN = 0;         // newest time stamp known from the server
    tag_st_stru16 strHURL1;
    tag_st_stru16 strHURL2;
    tag_st_stru16 strHSIGN;       // upper-case hex
    tag_st_stru16 strHHASH;       // upper-case hex
    uint8_t cHITYE = 0;
    // Details.
    uint32_t dwCOUN = 0;
    uint32_t dwPROV = 0;
    uint32_t dwCITY = 0;
    tag_st_stru16 strPERS;
    uint16_t wBHY = 0;
    uint8_t cBHM = 0;
    uint8_t cBHD = 0;
    tag_st_stru16 strADDR;
    tag_st_stru16 strPCODE;
    tag_st_stru16 strPHO;
    tag_st_stru16 strMOB;
    tag_st_stru16 strEMAL;
    uint8_t cSX = 0;
    uint8_t cBT = 0;
    uint8_t cXZ = 0;
    tag_st_stru16 strOC;
    tag_st_stru16 strCOL;
    tag_st_stru16 strHP;
    uint8_t cSYLL = 2;
    uint8_t cIALL = 2;
    uint32_t dwReserved = 0;
    tag_st_buf bufBGUID;

};

// One buddy team.
struct tag_user_team_info : tag_st_obj {
    static tag_user_team_info* CreateInstance() { return new tag_user_team_info(); }

    uint32_t dwTeamId = 0;
    tag_st_stru16 strName;

};

// The list of buddy teams; holds one reference on every entry.
struct tag_listuserteam : tag_st_obj {
    static tag_listuserteam* CreateInstance() { return new tag_listuserteam(); }

    // Appends the team, taking over the caller's reference (null is ignored).
    void Add(tag_user_team_info* team) {
        if (team) vTeams.push_back(team);
    }
    void Clear();
    ~tag_listuserteam() override { Clear(); }

    std::vector<tag_user_team_info*> vTeams;

};

// One member of one group. Members named after a key are stored under it in "groupmem".
struct tag_group_mem_info : tag_st_obj {
    static tag_group_mem_info* CreateInstance() { return new tag_group_mem_info(); }
    static bool CreateInstance(tag_group_mem_info** out);
    tag_group_mem_info* Clone() const { return new tag_group_mem_info(*this); }

    uint64_t uGroupUin = 0;
    uint64_t uMemberUin = 0;
    uint8_t cCF = 0;
    uint8_t cCFE = 0;
    tag_st_stru16 strNK;   // card name
    tag_st_stru16 strPH;
    tag_st_stru16 strEM;
    tag_st_stru16 strME;
    uint8_t cGD = 0;

};

// One group. Members named after a key are stored under it in "group".
struct tag_group_info : tag_st_obj {
    static tag_group_info* CreateInstance() { return new tag_group_info(); }
    static bool CreateInstance(tag_group_info** out);
    tag_group_info* Clone() const { return new tag_group_info(*this); }

    uint64_t uUIN = 0;
    uint64_t uCODE = 0;
    uint64_t uOWNER = 0;
    uint8_t cTYPE = 0;
    uint8_t cGOP = 0;
    uint32_t dwCLASS = 0;
    uint16_t wSCLASS = 0;
    uint32_t dwCLASSEx = 0;
    uint16_t wMMAX = 0;
    uint8_t cACT = 0;
    uint32_t dwSWIT = 0;
    uint32_t dwSEQ = 0;       // information sequence
    uint16_t wFACE = 0;
    uint8_t cLEVEL = 0;
    uint32_t dwCSEQ = 0;      // card sequence
    uint8_t cUFLAG = 0;       // bit 0x40: group messages masked
    uint8_t cSAVEM = 1;       // save-messages flag
    tag_st_stru16 strNAME;
    tag_st_stru16 strRNAM;    // remark
    tag_st_stru16 strMEMO;
    tag_st_stru16 strNOTI;
    tag_st_stru16 strAUTH;
    std::set<uint64_t> setMembers;  // not stored in the row
    tag_st_buf bufLSTMEM;
    // Seconds since 1970 of the last refresh of each part.
    uint32_t dwMemCardTime = 0;
    uint32_t dwMemInfoTime = 0;
    uint32_t dwBaseInfoTime = 0;

};

namespace addbuddy {

// One user found by the find-user request (fields in reply order).
struct tag_st_finduser_result : tag_st_obj {
    static tag_st_finduser_result* CreateInstance() { return new tag_st_finduser_result(); }

    uint32_t dwErrValue = 0;
    uint32_t dwUin = 0;
    int16_t sValue1 = 0;
    uint32_t dwValue2 = 0;
    tag_st_stru16 strNick;
    int16_t sValue3 = 0;
    uint8_t cKind = 0;
    uint32_t dwKindValue1 = 0;
    uint32_t dwKindValue2 = 0;
    uint32_t dwKindValue3 = 0;
    tag_st_stru16 strKindText;
    uint32_t dwValue4 = 0;
    tag_st_stru16 strText;

};

}  // namespace addbuddy

// ---- message elements ----

enum : uint32_t {
    MSG_ELEM_TEXT = 1,
    MSG_ELEM_SYSFACE = 2,
    MSG_ELEM_BASEPIC = 3,
    MSG_ELEM_PIC = 4,
    MSG_ELEM_OFFLINEPIC = 5,
    MSG_ELEM_GROUPPIC = 6,
    MSG_ELEM_TALK = 7,
    MSG_ELEM_SHAKE = 8,
    MSG_ELEM_FILE = 9,
};

// Base of the message elements; the kind comes first.
struct tag_msg_elem {
    explicit tag_msg_elem(uint32_t kind) : dwKind(kind) {}
    tag_msg_elem(const tag_msg_elem&) = default;
    tag_msg_elem& operator=(const tag_msg_elem&) = default;
    virtual ~tag_msg_elem() = default;
    virtual tag_msg_elem* Clone() const = 0;

    uint32_t dwKind;
};

#define TAG_MSG_ELEM_CLONE(T) \
    T* Clone() const override { return new T(*this); }

struct tag_msg_elem_text : tag_msg_elem {
    tag_msg_elem_text() : tag_msg_elem(MSG_ELEM_TEXT) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_text)
    tag_st_stru16 strText;
};

struct tag_msg_elem_sysface : tag_msg_elem {
    tag_msg_elem_sysface() : tag_msg_elem(MSG_ELEM_SYSFACE) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_sysface)
    uint32_t dwFaceId = 0;
};

// Head shared by the picture, offline picture, group picture and voice clip elements.
struct tag_msg_elem_basepic : tag_msg_elem {
    tag_msg_elem_basepic() : tag_msg_elem(MSG_ELEM_BASEPIC) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_basepic)
    tag_st_stru16 strPath;
    uint32_t dwValue = 0;  // file size of offline pictures, first value of group pictures

protected:
    explicit tag_msg_elem_basepic(uint32_t kind) : tag_msg_elem(kind) {}

};

struct tag_msg_elem_pic : tag_msg_elem_basepic {
    tag_msg_elem_pic() : tag_msg_elem_basepic(MSG_ELEM_PIC) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_pic)
    uint32_t dwPicType = 2;  // online picture or custom face
};

struct tag_msg_elem_offlinepic : tag_msg_elem_basepic {
    tag_msg_elem_offlinepic() : tag_msg_elem_basepic(MSG_ELEM_OFFLINEPIC) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_offlinepic)
    tag_st_buf bufServerPath;
};

struct tag_msg_elem_grouppic : tag_msg_elem_basepic {
    tag_msg_elem_grouppic() : tag_msg_elem_basepic(MSG_ELEM_GROUPPIC) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_grouppic)
    uint32_t dwValue2 = 0;
    uint32_t dwValue3 = 0;
    uint32_t dwPicType = 99;
    tag_st_buf bufKey;
    uint32_t dwUploaded = 1;
};

struct tag_msg_elem_talk : tag_msg_elem_basepic {
    tag_msg_elem_talk() : tag_msg_elem_basepic(MSG_ELEM_TALK) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_talk)
    tag_st_stru16 strFileKey;
    tag_st_buf bufFileMD5;
    tag_st_buf bufRecvKey;
};

struct tag_msg_elem_shake : tag_msg_elem {
    tag_msg_elem_shake() : tag_msg_elem(MSG_ELEM_SHAKE) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_shake)
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
};

struct tag_msg_elem_file : tag_msg_elem {
    tag_msg_elem_file() : tag_msg_elem(MSG_ELEM_FILE) {}
    TAG_MSG_ELEM_CLONE(tag_msg_elem_file)
    // The local path of a file sent; the name of a file offered.
    tag_st_stru16 strFileName;
    // Where an offered file is received (empty: the receive folder and its name).
    tag_st_stru16 strTargetPath;
    uint32_t dwFileSize = 0;
    uint32_t dwState = 0;
    uint32_t dwValue = 0;
    tag_st_stru16 strStateText;
};

#undef TAG_MSG_ELEM_CLONE

namespace ZRMSG {

// Font record of a message.
struct tagMsgFont {
    uint32_t dwMsgNo = 0;     // a fresh random value
    uint32_t dwTime = 0;      // seconds since 1970
    uint32_t dwCodePage = 0;
    uint32_t dwColor = 0;
    uint8_t cSize = 10;
    uint8_t cEffects = 0;
    uint8_t cCharset = 134;   // GB2312
    uint8_t cPitch = 2;
    tag_st_stru16 strName;    // SimSun by default
};

// The font face used when a message names none.
extern const char16_t kDefaultFontName[];

// One message, buddy or group.
struct tagMsgPacket : tag_st_obj {
    tagMsgPacket();
    static tagMsgPacket* CreateInstance() { return new tagMsgPacket(); }
    static bool CreateInstance(tagMsgPacket** out);

    // Message number in the low 32 bits, time in the high 32 bits.
    uint64_t GetMsgId() const { return uint64_t(font.dwTime) << 32 | font.dwMsgNo; }
    // Appends an element, taking it over (null is ignored).
    void AddElem(tag_msg_elem* elem) { arElems.push_back(elem); }

    uint64_t uSenderUin = 0;
    uint64_t uReceiverUin = 0;   // buddy or group
    uint32_t dwKind = 0;         // 0 buddy message, 1 group message
    tag_st_stru16 strSenderName;
    tag_st_stru16 strReceiverName;
    uint32_t dwFlag = 1;
    tagMsgFont font;
    pt_ar<tag_msg_elem> arElems;
    uint32_t dwExtra = 0;
    // Source of a temporary contact.
    uint32_t dwTempGroupUin = 0;
    uint32_t dwTempSource2 = 0;
    uint8_t cTempSource = 0;
    tag_st_buf bufTempSig;
    uint8_t cTempServiceType = 0;

};

}  // namespace ZRMSG
