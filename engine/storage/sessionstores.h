#pragma once
// Three small stores of the info centre: the sign-ins remembered on this
// computer (CRememberPsw, row 2 of the global "gappdata"), the temporary
// sessions of the signed-in account (CInfoSession, "tsessions") and its
// groups and group members (CInfoGroup, "group" and "groupmem").
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "engine/base/hmp.h"
#include "engine/base/inforecords.h"
#include "engine/base/records.h"
#include "engine/base/rwlock.h"
#include "engine/storage/mapper.h"

class CDbAgent;
struct tagTABLE_INFO;

constexpr const char* kTableGroupMember = "groupmem";   // info.db
constexpr const char* kTableTempSessions = "tsessions";  // info.db

// ---- saved sign-ins ----

// A sign-in as the shell sees it.
struct tag_st_login_info {
    tag_st_login_info() = default;
    // Copies hold a copy of the user-interface bundle (serialised and read back).
    tag_st_login_info(const tag_st_login_info& other);
    tag_st_login_info& operator=(const tag_st_login_info& other);
    virtual ~tag_st_login_info();

    // Keeps a copy of the bundle (null drops it).
    bool SetUiData(const hmp_bundler* bundle);
    hmp_bundler* GetUiData() const { return pUiData; }

    tag_st_stru16 strAccount;
    bool bWithPsw = false;
    hmp_bundler* pUiData = nullptr;  // one reference, or none
};

// A remembered sign-in: the login info, the credential blob (the password
// digest enciphered under the account's computer id) and the account's uin.
struct tag_login_save_info : tag_st_obj {
    static tag_login_save_info* CreateInstance() { return new tag_login_save_info(); }
    tag_login_save_info* Clone() const { return new tag_login_save_info(*this); }

    tag_st_login_info info;
    tag_st_buf bufEnData;
    uint64_t uUin = 0;
};

// Core thread only.
class CRememberPsw {
public:
    CRememberPsw() = default;
    CRememberPsw(const CRememberPsw&) = delete;
    CRememberPsw& operator=(const CRememberPsw&) = delete;
    virtual ~CRememberPsw();

    // Replaces the list with the stored sign-ins; keeps agent and handle for
    // later saves. False when nothing is stored.
    bool Load(CDbAgent* agent, tagTABLE_INFO* hAppData);
    // Writes the caller's full list, in its order: an entry of an account that
    // is stored and is not the signed-in one (selfUin) keeps what is stored;
    // accounts left out are forgotten. The list in memory changes only when
    // the write succeeded. The caller's records are not changed.
    bool SaveLoginData(const std::vector<tag_login_save_info*>& list, uint64_t selfUin);

    // First saved sign-in of the account; none for an empty text. No reference added.
    tag_login_save_info* FindByAccount(const tag_st_stru16& account) const;
    bool GetUinByAccount(const tag_st_stru16& account, uint64_t& uin) const;
    bool GetEnDataByAccount(const tag_st_stru16& account, tag_st_buf& out) const;
    // Copies of the login info (never the credential or the uin): every saved
    // sign-in for an empty account, else the one of the account.
    void QueryLoginInfo(const tag_st_stru16& account, pt_ar<tag_st_login_info>& out) const;
    size_t GetCount() const { return m_list.size(); }

private:
    void Clear();

    CDbAgent* m_pAgent = nullptr;
    tagTABLE_INFO* m_hAppData = nullptr;
    std::vector<tag_login_save_info*> m_list;
};

// ---- temporary sessions ----

// A temporary session with a peer as it is stored.
struct tag_st_tempsession_info : tag_st_obj {
    static tag_st_tempsession_info* CreateInstance() { return new tag_st_tempsession_info(); }
    tag_st_tempsession_info* Clone() const { return new tag_st_tempsession_info(*this); }

    uint64_t uTarUin = 0;
    uint8_t cPS = 0;
    uint8_t cVER = 0;
    uint8_t cSIT = 0;
    uint8_t cCT = 0;
    uint8_t cSVT = 0;
    uint32_t dwEXP = 0;
    uint32_t dwRB = 0;
    tag_st_buf bufC2C;
    tag_st_buf bufZRS;
};

extern const tagCOLUMN_INFO kTempSessionColumns[];
extern const tagCOLUMN_INFO kTempSessionProperties[];

class CInfoSession;

// The temporary-session engine's side of saving and loading.
class ITempSessionLink {
public:
    virtual ~ITempSessionLink() = default;
    // Puts the sessions worth keeping into the store (CInfoSession::SetRecords).
    virtual bool SaveSessions(CInfoSession& store) = 0;
    // Takes the loaded records out of the store (CInfoSession::TakeRecords).
    virtual bool LoadSessions(CInfoSession& store) = 0;
};

class CInfoSession {
public:
    CInfoSession() = default;
    CInfoSession(const CInfoSession&) = delete;
    CInfoSession& operator=(const CInfoSession&) = delete;
    virtual ~CInfoSession();

    static tagTABLE_INFO* GetTableHandle(CDbAgent* agent);
    // With a link, the engine's sessions are copied in first.
    bool Save(CDbAgent* agent);
    // With a link, the loaded records are handed to the engine; its result is the result.
    bool Load(CDbAgent* agent);
    void Free();

    void SetLink(ITempSessionLink* link) { m_pLink = link; }

    // Each takes the store's lock. Records passed in are taken over.
    void SetRecords(std::vector<tag_st_tempsession_info*>& records);
    void TakeRecords(std::vector<tag_st_tempsession_info*>& out);
    bool AddRecord(tag_st_tempsession_info* record);
    // A copy of the record (count 1).
    bool QueryRecord(uint64_t uin, tag_st_tempsession_info** out);
    size_t GetCount();

private:
    void FreeLocked();

    CRWLock m_lock;
    std::map<uint64_t, tag_st_tempsession_info*> m_records;
    ITempSessionLink* m_pLink = nullptr;
};

// ---- groups ----

// A group member as it is stored: the record and its row key.
struct tag_group_mem_row : tag_group_mem_info {
    uint64_t db_uID = 0;
};

// The row key of a member: the group uin's low 32 bits in the high half, the
// member uin's low 32 bits in the low half.
inline uint64_t GroupMemberRowId(uint64_t groupUin, uint64_t memberUin) {
    return (groupUin & 0xFFFFFFFFu) << 32 | (memberUin & 0xFFFFFFFFu);
}

extern const tagCOLUMN_INFO kGroupMemberColumns[];
extern const tagCOLUMN_INFO kGroupMemberProperties[];

// The group map and the member map have a CRWLock each, shared by their
// records; writers run on the core thread and change a stored record (its
// member set too) under the map's write lock for a scope. Holding a record
// holds no lock.
class CInfoGroup {
public:
    CInfoGroup() = default;
    CInfoGroup(const CInfoGroup&) = delete;
    CInfoGroup& operator=(const CInfoGroup&) = delete;
    virtual ~CInfoGroup();

    static tagTABLE_INFO* GetGroupTableHandle(CDbAgent* agent);
    static tagTABLE_INFO* GetGroupMemTableHandle(CDbAgent* agent);
    bool Save(CDbAgent* agent);
    bool Load(CDbAgent* agent);
    void Free();

    void GetGroupList(std::vector<uint64_t>& out);
    bool IsInAnyGroup(uint64_t uin);
    // Every uin of every group's member list.
    void GetAllMemberUins(std::set<uint64_t>& out);

    // The record with a reference added, found under the map's read lock
    // (let go before returning; readers of its fields take it for a scope).
    bool QueryGroupInfo(uint64_t groupUin, tag_group_info** out);
    bool QueryGroupMemInfo(uint64_t groupUin, uint64_t memberUin, tag_group_mem_info** out);
    // No reference, no lock (core thread, asserted).
    tag_group_info* FindGroupInfo(uint64_t groupUin);
    tag_group_mem_info* FindGroupMemInfo(uint64_t groupUin, uint64_t memberUin);
    // A missing record is made empty with its uins and the map's lock (core thread, asserted).
    tag_group_info* GetOrCreateGroupInfo(uint64_t groupUin);
    tag_group_mem_info* GetOrCreateGroupMemInfo(uint64_t groupUin, uint64_t memberUin);
    // The group and its member records.
    bool RemoveGroup(uint64_t groupUin);
    bool RemoveGroupMem(uint64_t groupUin, uint64_t memberUin);
    size_t GetMemberCount();

    CRWLock* GetGroupLock() { return &m_groupLock; }
    CRWLock* GetMemberLock() { return &m_memberLock; }

private:
    void FreeGroupsLocked();
    void FreeMembersLocked();

    CRWLock m_groupLock;
    std::map<uint64_t, tag_group_info*> m_groups;
    CRWLock m_memberLock;
    std::map<uint64_t, std::map<uint64_t, tag_group_mem_info*>> m_members;
};
