#pragma once
// CInfoUser: what the engine knows about the users of the signed-in account
// (one record per user, the buddy, stranger and black lists, the buddy teams,
// three recent-contact lists and the buddy list's sequence values), kept in
// memory and written to the "user" and "ulist" tables of info.db.
//
// Locking: the user map is guarded by the store's CRWLock, which every record
// of the map shares as its record lock; the sets, teams and recent lists by
// the lists lock. All writers run on the core thread and change a stored
// record under the store's write lock (CRWLockGuard for a scope); readers of
// other threads use QueryUserInfo, read the record under the read lock for a
// scope, and use the list copies. Holding a record holds no lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "engine/base/hmp.h"
#include "engine/base/inforecords.h"
#include "engine/base/records.h"
#include "engine/base/rwlock.h"
#include "engine/core/corecheck.h"
#include "engine/core/thread_model.h"

class CDbAgent;
struct tagTABLE_INFO;

namespace infostore {

// Adds a reference (taken under the map's lock, so the record cannot go meanwhile).
inline void AddRefHeld(tag_st_obj* obj) { obj->AddRefRdLock(); }

// Drops a store's own reference.
inline void ReleaseOwned(tag_st_obj* obj) { obj->UnlockRelease(); }

// Holds one reference on an hmp object.
template <class T>
class HmpRef {
public:
    HmpRef() = default;
    explicit HmpRef(T* p) : m_p(p) {}
    HmpRef(const HmpRef&) = delete;
    HmpRef& operator=(const HmpRef&) = delete;
    ~HmpRef() { Reset(); }

    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    // Slot for a function that hands out a reference.
    T*& Out() {
        Reset();
        return m_p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// A new empty bundle; null when it cannot be made.
hmp_bundler* NewBundle();

}  // namespace infostore

// What the stores and the info centre tell the shell; the engine wires its
// notify object in.
class IInfoNotify {
public:
    virtual ~IInfoNotify() = default;
    virtual void OnLoadComplete() = 0;
    virtual void OnStrangerListChange(uint64_t addedUin, uint64_t removedUin) = 0;
};

// One entry of a recent-contact list.
struct tag_recent_contact {
    uint32_t dwUin = 0;
    uint32_t dwTime = 0;
    uint8_t cMType = 0;  // list 1 only
    uint8_t cSType = 0;  // list 1 only
};

// The buddy list's sequence and time values kept for the buddy engine.
struct tag_user_list_values {
    uint32_t dwBTSEQ = 0;
    uint32_t dwULSEQ = 0;
    uint32_t dwULTIME = 0;
    uint32_t dwLUT_BBI = 0;
    uint32_t dwLUT_BRK = 0;
    uint32_t dwLUT_VAS = 0;
    uint32_t dwLUT_VLS = 0;
};

// Service signatures of the signed-in account (memory only, core thread).
struct tag_user_signatures {
    tag_st_buf bufSig17;
    tag_st_buf bufKey4;
    tag_st_buf bufKey4Second;
    tag_st_buf bufSig37;
    uint32_t dwUpdateTime = 0;  // seconds since 1970 of the last update
};

enum EUserListKind : int {
    kUserListBuddy = 0,
    kUserListStranger = 1,
    kUserListBlack = 2,
};

enum ERecentListType : int {
    kRecentBuddy = 1,
    kRecentGroup = 2,
    kRecentOther = 3,
};

// The three recent lists together hold at most this many entries.
constexpr size_t kMaxRecentContacts = 200;

class CInfoUser {
public:
    CInfoUser();
    CInfoUser(const CInfoUser&) = delete;
    CInfoUser& operator=(const CInfoUser&) = delete;
    virtual ~CInfoUser();

    // Replaces the memory state with the tables' content. An account that
    // has saved no buddy-list document yet loads as empty and succeeds.
    bool Load(CDbAgent* agent);
    // Rewrites both tables from memory.
    bool Save(CDbAgent* agent);
    // Drops every record, list and value.
    void Free();

    // The stored record with a reference added (found under the store's
    // read lock, which is let go before returning). To read its fields while
    // the core thread may change them, take the record's lock for a scope.
    bool QueryUserInfo(uint64_t uin, tag_user_info** out);
    // No reference, no lock (core thread, asserted).
    tag_user_info* FindUserInfo(uint64_t uin);
    // An absent uin gets a new empty record with the store's lock (core thread, asserted).
    tag_user_info* GetOrCreateUserInfo(uint64_t uin);
    // Under the write lock for the whole walk: erases every record for which
    // keep() is false; returns the uins erased. keep() must take no lock of this store.
    std::vector<uint64_t> EraseUsersIf(const std::function<bool(uint64_t)>& keep);
    size_t GetUserCount();
    // The lock the records share.
    CRWLock* GetLock() { return &m_lock; }

    void GetBuddyList(std::vector<uint64_t>& out) { GetList(kUserListBuddy, out); }
    void GetStrangerList(std::vector<uint64_t>& out) { GetList(kUserListStranger, out); }
    void GetBlackList(std::vector<uint64_t>& out) { GetList(kUserListBlack, out); }
    bool IsBuddy(uint64_t uin) { return IsInList(kUserListBuddy, uin); }
    bool IsStranger(uint64_t uin) { return IsInList(kUserListStranger, uin); }
    bool IsInBlackList(uint64_t uin) { return IsInList(kUserListBlack, uin); }
    void GetList(EUserListKind kind, std::vector<uint64_t>& out);
    bool IsInList(EUserListKind kind, uint64_t uin);
    bool AddToList(EUserListKind kind, uint64_t uin);
    bool RemoveFromList(EUserListKind kind, uint64_t uin);
    void SetList(EUserListKind kind, const std::set<uint64_t>& uins);

    // A new team list (count 1) holding a copy of every team, so that the
    // caller's releases never meet the store's.
    bool GetTeamList(tag_listuserteam** out);
    // Replaces the teams with copies of the given ones, in order.
    void SetTeamList(const std::vector<tag_user_team_info*>& teams);

    bool AddRecentContact(uint32_t uin, int type, uint32_t time, uint8_t mtype = 0, uint8_t stype = 0);
    bool RemoveRecentContact(int type, uint32_t uin);
    // False for a type other than 1 to 3.
    bool GetRecentContacts(int type, std::vector<tag_recent_contact>& out);
    // The entry's time, 0 for an absent uin; false for a type other than 1 to 3.
    bool GetRecentContactTime(int type, uint32_t uin, uint32_t& time);
    void ClearRecentContacts();
    size_t GetRecentContactCount();

    // The recent lists' sequence (stored as "TIME") and roaming flag ("FLAG").
    uint32_t GetRecentListSeq() const { return m_dwRecentSeq; }
    void SetRecentListSeq(uint32_t seq) { m_dwRecentSeq = seq; }
    bool GetRecentRoamFlag() const { return m_bRecentRoam; }
    void SetRecentRoamFlag(bool flag) { m_bRecentRoam = flag; }

    tag_user_list_values& ListValues() {
        IM_CORE_THREAD_ONLY();
        return m_values;
    }
    tag_user_signatures& Signatures() {
        IM_CORE_THREAD_ONLY();
        return m_signatures;
    }

    // The computer id that the sign-in of uin was given. It goes into the own
    // record's BGUID and row 2 of "ulist" when that account is saved; it
    // survives Free, as the sign-in hands it over before the account loads.
    void SetComputerId(uint64_t uin, const tag_st_buf& id);
    bool GetComputerId(uint64_t uin, tag_st_buf& out) const;

    void SetNotify(IInfoNotify* notify) { m_pNotify = notify; }

    static tagTABLE_INFO* GetUserTableHandle(CDbAgent* agent);
    static tagTABLE_INFO* GetUserListTableHandle(CDbAgent* agent);

private:
    struct RecentEntry {
        uint32_t dwTime = 0;
        uint8_t cMType = 0;
        uint8_t cSType = 0;
    };
    using RecentMap = std::map<uint32_t, RecentEntry>;

    void FreeUsersLocked();
    void FreeListsLocked();
    std::set<uint64_t>* ListOf(EUserListKind kind);
    RecentMap* RecentOf(int type);
    size_t RecentCountLocked() const;
    void EvictOldestRecentContactLocked();
    bool BuildDocument(uint8_t*& block, uint32_t& size);
    bool ReadDocument(const tag_st_buf& blob);

protected:
    // Test seam: called by QueryUserInfo while it holds the store's read lock.
    virtual void OnQueryLocked(uint64_t uin) { (void)uin; }

private:
    CRWLock m_lock;
    std::map<uint64_t, tag_user_info*> m_users;

    CMutex m_listsLock;
    std::set<uint64_t> m_buddies;
    std::set<uint64_t> m_strangers;
    std::set<uint64_t> m_blacks;
    std::vector<tag_user_team_info*> m_teams;
    RecentMap m_recent[3];

    uint32_t m_dwRecentSeq = 0;
    bool m_bRecentRoam = false;
    tag_user_list_values m_values;
    tag_user_signatures m_signatures;

    mutable CMutex m_idLock;
    uint64_t m_u64IdUin = 0;
    tag_st_buf m_bufComputerId;

    // Set by CInfoCenter, which owns this store (its member m_user) and
    // passes on the notify it is given; the notify outlives them both (the
    // engine's relay lives for the whole process) or is cleared through
    // CInfoCenter::SetNotify(nullptr) before it goes. Called only inside Load,
    // synchronously on the caller's thread: nothing is deferred to it.
    IInfoNotify* m_pNotify = nullptr;
};
