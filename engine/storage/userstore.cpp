/*
 * Holds the user records and the buddy-list state in memory and moves them to and from two
 * database tables. Load empties the memory, reads one record per row of the user table, then
 * decodes row 1 of the list table through ReadDocument; Save goes the other way through
 * BuildDocument and keeps the computer id in row 2. Records sit under m_lock and the sets, teams
 * and recent lists under m_listsLock, and no method here holds both at once. The map and the team
 * vector store raw pointers and own one reference on each object, so each removal has to release
 * it.
 */
#include "engine/storage/userstore.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/corecheck.h"
#include "engine/base/log.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/dbtables.h"

using infostore::HmpRef;

namespace {

constexpr const char* kLog = "InfoUser";

// Keys of the buddy-list document.
constexpr const char* kSetKeys[3] = {"BLIST", "SLIST", "BLLIST"};
// Both arrays are indexed like m_recent, that is by type minus 1. The entries of type 2 therefore
// sit at RLIST, GLIST, GARR, while those of type 1 sit at RLIST, RLIST, RARR, because the outer
// bundle and the first inner one share a key.
constexpr const char* kRecentBundleKeys[3] = {"RLIST", "GLIST", "DLIST"};
constexpr const char* kRecentArrayKeys[3] = {"RARR", "GARR", "DARR"};

// Pairs a document key with the member it fills. BuildDocument and ReadDocument walk the same
// table, so a new value needs one row here and no change in either method.
struct ValueKey {
    const char* key;
    uint32_t tag_user_list_values::*field;
};
constexpr ValueKey kValueKeys[] = {
    {"BTSEQ", &tag_user_list_values::dwBTSEQ},     {"ULSEQ", &tag_user_list_values::dwULSEQ},
    {"ULTIME", &tag_user_list_values::dwULTIME},   {"LUT_BBI", &tag_user_list_values::dwLUT_BBI},
    {"LUT_BRK", &tag_user_list_values::dwLUT_BRK}, {"LUT_VAS", &tag_user_list_values::dwLUT_VAS},
    {"LUT_VLS", &tag_user_list_values::dwLUT_VLS},
};

// An empty set still writes its array. The first failing insert gives up, and BuildDocument then
// gives up the whole document instead of storing a shortened list.
bool WriteSet(hmp_bundler* doc, const char* key, const std::set<uint64_t>& uins) {
    HmpRef<hmp_array> a;
    if (!doc->create_array(key, a.Out())) return false;
    for (uint64_t uin : uins)
        if (!a->insert_uint64(-1, uin)) return false;
    return true;
}

// Adds to whatever the set already holds; a missing array leaves it alone, an unreadable entry is
// skipped and a repeated uin collapses in the set.
void ReadSet(hmp_bundler* doc, const char* key, std::set<uint64_t>& out) {
    HmpRef<hmp_array_read> a;
    if (!doc->get_array_read(key, a.Out())) return;
    for (uint32_t i = 0; i < a->get_count(); ++i) {
        uint64_t uin = 0;
        if (a->get_uint64(int(i), uin)) out.insert(uin);
    }
}

}  // namespace

// The caller owns the reference in the result. Both uses here hand it straight to an HmpRef, which
// releases it on every return path.
hmp_bundler* infostore::NewBundle() {
    hmp_bundler* b = nullptr;
    hmp_bundler_impl::CreateInstance(&b);
    return b;
}

CInfoUser::CInfoUser() = default;

CInfoUser::~CInfoUser() {
    {
        // The guard's second argument picks the side of the lock: false to write, true to read.
        // The inner scope ends the write lock before the lists lock is taken, so the two do not
        // nest.
        CRWLockGuard w(&m_lock, false);
        FreeUsersLocked();
    }
    CAutoLock g(&m_listsLock);
    FreeListsLocked();
}

// Uses the existing handle, or creates the table when there is none. A null agent gives null, and
// Load and Save rely on that: they test the handle before they touch the agent.
tagTABLE_INFO* CInfoUser::GetUserTableHandle(CDbAgent* agent) {
    if (!agent) return nullptr;
    tagTABLE_INFO* h = agent->GetTableHandle(kDbFileInfo, kTableUser);
    return h ? h : agent->CreateTableHandle(kUserColumns, kTableUser, kDbFileInfo, 0, kUserProperties);
}

tagTABLE_INFO* CInfoUser::GetUserListTableHandle(CDbAgent* agent) {
    if (!agent) return nullptr;
    tagTABLE_INFO* h = agent->GetTableHandle(kDbFileInfo, kTableUList);
    return h ? h : agent->CreateTableHandle(kUListColumns, kTableUList, kDbFileInfo, 0, nullptr);
}

// ---- memory state ----

void CInfoUser::FreeUsersLocked() {
    // Drops only the map's own reference, so a record that a QueryUserInfo caller still holds
    // stays alive. The caller must hold the write lock, since the pointers dangle until the clear.
    for (auto& [uin, rec] : m_users) infostore::ReleaseOwned(rec);
    m_users.clear();
}

void CInfoUser::FreeListsLocked() {
    m_buddies.clear();
    m_strangers.clear();
    m_blacks.clear();
    // The vector holds raw pointers, so clearing it alone would leak the teams.
    for (tag_user_team_info* team : m_teams) team->UnlockRelease();
    m_teams.clear();
    for (RecentMap& m : m_recent) m.clear();
    m_dwRecentSeq = 0;
    m_bRecentRoam = false;
    m_values = tag_user_list_values{};
    m_signatures = tag_user_signatures{};
}

void CInfoUser::Free() {
    IMLog(2, kLog, "Free...");
    {
        CRWLockGuard w(&m_lock, false);
        FreeUsersLocked();
    }
    CAutoLock g(&m_listsLock);
    FreeListsLocked();
}

// ---- user records ----

bool CInfoUser::QueryUserInfo(uint64_t uin, tag_user_info** out) {
    // 0 is refused as a uin before the lock is taken.
    if (uin == 0 || !out) return false;
    CRWLockGuard r(&m_lock, true);
    auto it = m_users.find(uin);
    if (it == m_users.end()) return false;
    // Runs under the read lock, so an override that asked for the write lock on the same thread
    // would block itself.
    OnQueryLocked(uin);
    // The caller must release this reference. Without it, an erase or a Free right after the lock
    // ends could drop the last one while the caller still uses the record.
    infostore::AddRefHeld(it->second);
    *out = it->second;
    return true;
}

// Reads the map without a lock, which works because the map is changed on this same thread only.
// The pointer is borrowed: it holds until the record is erased or the store is freed or loaded
// again.
tag_user_info* CInfoUser::FindUserInfo(uint64_t uin) {
    IM_CORE_THREAD_ONLY();
    auto it = m_users.find(uin);
    return it == m_users.end() ? nullptr : it->second;
}

tag_user_info* CInfoUser::GetOrCreateUserInfo(uint64_t uin) {
    IM_CORE_THREAD_ONLY();
    if (tag_user_info* rec = FindUserInfo(uin)) return rec;
    tag_user_info* rec = tag_user_info::CreateInstance();
    // The uin and the shared lock are set before the record enters the map, so a reader on another
    // thread cannot find it half made. The map keeps the only reference and the caller gets a
    // borrowed pointer.
    rec->uUin = uin;
    rec->SetLock(&m_lock);
    CRWLockGuard w(&m_lock, false);
    m_users.emplace(uin, rec);
    return rec;
}

std::vector<uint64_t> CInfoUser::EraseUsersIf(const std::function<bool(uint64_t)>& keep) {
    std::vector<uint64_t> erased;
    CRWLockGuard w(&m_lock, false);
    for (auto it = m_users.begin(); it != m_users.end();) {
        if (keep(it->first)) {
            ++it;
            continue;
        }
        // The uin is noted and the reference dropped first, because erase destroys the map entry
        // that both come from. The result is in ascending order, as the map is.
        erased.push_back(it->first);
        infostore::ReleaseOwned(it->second);
        it = m_users.erase(it);
    }
    return erased;
}

size_t CInfoUser::GetUserCount() {
    CRWLockGuard r(&m_lock, true);
    return m_users.size();
}

// ---- sets and teams ----

std::set<uint64_t>* CInfoUser::ListOf(EUserListKind kind) {
    // The result points into guarded state, so callers hold m_listsLock. A value outside the enum,
    // such as a cast integer, ends in null, which callers turn into false, an empty result or no
    // change.
    switch (kind) {
        case kUserListBuddy: return &m_buddies;
        case kUserListStranger: return &m_strangers;
        case kUserListBlack: return &m_blacks;
    }
    return nullptr;
}

void CInfoUser::GetList(EUserListKind kind, std::vector<uint64_t>& out) {
    out.clear();
    CAutoLock g(&m_listsLock);
    if (std::set<uint64_t>* s = ListOf(kind)) out.assign(s->begin(), s->end());
}

bool CInfoUser::IsInList(EUserListKind kind, uint64_t uin) {
    CAutoLock g(&m_listsLock);
    std::set<uint64_t>* s = ListOf(kind);
    return s && s->count(uin) != 0;
}

// True only when the uin was not there before: adding 5 twice gives true, then false. The notify
// object is not told.
bool CInfoUser::AddToList(EUserListKind kind, uint64_t uin) {
    CAutoLock g(&m_listsLock);
    std::set<uint64_t>* s = ListOf(kind);
    return s && s->insert(uin).second;
}

bool CInfoUser::RemoveFromList(EUserListKind kind, uint64_t uin) {
    CAutoLock g(&m_listsLock);
    std::set<uint64_t>* s = ListOf(kind);
    return s && s->erase(uin) != 0;
}

void CInfoUser::SetList(EUserListKind kind, const std::set<uint64_t>& uins) {
    CAutoLock g(&m_listsLock);
    if (std::set<uint64_t>* s = ListOf(kind)) *s = uins;
}

bool CInfoUser::GetTeamList(tag_listuserteam** out) {
    if (!out) return false;
    // Made before the lock is taken, so that only the copying of the teams happens under it.
    tag_listuserteam* list = tag_listuserteam::CreateInstance();
    {
        CAutoLock g(&m_listsLock);
        for (tag_user_team_info* team : m_teams) list->Add(new tag_user_team_info(*team));
    }
    *out = list;
    return true;
}

void CInfoUser::SetTeamList(const std::vector<tag_user_team_info*>& teams) {
    // The copies are made before the old teams are released, so the input may contain the store's
    // own pointers. Null entries are left out.
    std::vector<tag_user_team_info*> copies;
    for (tag_user_team_info* team : teams)
        if (team) copies.push_back(new tag_user_team_info(*team));
    CAutoLock g(&m_listsLock);
    for (tag_user_team_info* team : m_teams) team->UnlockRelease();
    m_teams = std::move(copies);
}

// ---- recent contacts ----

CInfoUser::RecentMap* CInfoUser::RecentOf(int type) {
    // Types 1 to 3 become indexes 0 to 2; 0 or 4 gives null. The callers hold m_listsLock.
    return type >= kRecentBuddy && type <= kRecentOther ? &m_recent[type - 1] : nullptr;
}

size_t CInfoUser::RecentCountLocked() const { return m_recent[0].size() + m_recent[1].size() + m_recent[2].size(); }

// Scans all three lists for the smallest time. The comparison is strict, so on a tie the first one
// met goes, in list order and then by lowest uin: with times 50 in list 1 and 40 in lists 2 and 3,
// the entry of list 2 is removed. Empty lists are left as they are.
void CInfoUser::EvictOldestRecentContactLocked() {
    RecentMap* victimList = nullptr;
    RecentMap::iterator victim;
    for (RecentMap& m : m_recent) {
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (!victimList || it->second.dwTime < victim->second.dwTime) {
                victimList = &m;
                victim = it;
            }
        }
    }
    if (victimList) victimList->erase(victim);
}

bool CInfoUser::AddRecentContact(uint32_t uin, int type, uint32_t time, uint8_t mtype, uint8_t stype) {
    if (uin == 0) return false;
    CAutoLock g(&m_listsLock);
    RecentMap* m = RecentOf(type);
    if (!m) return false;
    // An existing entry is updated in place, so a repeated contact does not raise the count.
    RecentEntry& e = (*m)[uin];
    e.dwTime = time;
    e.cMType = type == kRecentBuddy ? mtype : 0;
    e.cSType = type == kRecentBuddy ? stype : 0;
    // One call adds at most one entry, so one eviction brings 201 back to 200. The entry just
    // added is itself the victim when its time is the oldest, and the call still returns true.
    if (RecentCountLocked() > kMaxRecentContacts) EvictOldestRecentContactLocked();
    return true;
}

bool CInfoUser::RemoveRecentContact(int type, uint32_t uin) {
    CAutoLock g(&m_listsLock);
    RecentMap* m = RecentOf(type);
    return m && m->erase(uin) != 0;
}

bool CInfoUser::GetRecentContacts(int type, std::vector<tag_recent_contact>& out) {
    out.clear();
    CAutoLock g(&m_listsLock);
    RecentMap* m = RecentOf(type);
    if (!m) return false;
    // The order is by ascending uin, not by time; a caller that wants the latest first has to
    // sort.
    for (const auto& [uin, e] : *m) out.push_back({uin, e.dwTime, e.cMType, e.cSType});
    return true;
}

bool CInfoUser::GetRecentContactTime(int type, uint32_t uin, uint32_t& time) {
    time = 0;
    CAutoLock g(&m_listsLock);
    RecentMap* m = RecentOf(type);
    if (!m) return false;
    auto it = m->find(uin);
    if (it != m->end()) time = it->second.dwTime;
    return true;
}

// Unlike FreeListsLocked, this keeps the sequence and the roaming flag.
void CInfoUser::ClearRecentContacts() {
    CAutoLock g(&m_listsLock);
    for (RecentMap& m : m_recent) m.clear();
}

size_t CInfoUser::GetRecentContactCount() {
    CAutoLock g(&m_listsLock);
    return RecentCountLocked();
}

// ---- computer id ----

void CInfoUser::SetComputerId(uint64_t uin, const tag_st_buf& id) {
    // Uin and id change under one lock, so a reader cannot pair the id of one account with the uin
    // of another.
    CAutoLock g(&m_idLock);
    m_u64IdUin = uin;
    m_bufComputerId = id;
}

bool CInfoUser::GetComputerId(uint64_t uin, tag_st_buf& out) const {
    CAutoLock g(&m_idLock);
    // The id counts only for the uin it was stored with, which keeps Save from writing it into
    // another account's tables. The uin 0 is refused because m_u64IdUin starts as 0 and would
    // match.
    if (uin == 0 || uin != m_u64IdUin || m_bufComputerId.IsEmpty()) return false;
    out = m_bufComputerId;
    return true;
}

// ---- the buddy-list document ----

bool CInfoUser::BuildDocument(uint8_t*& block, uint32_t& size) {
    HmpRef<hmp_bundler> doc(infostore::NewBundle());
    if (!doc) return false;
    // Held until the document is serialized, so sets, recent lists, values and teams all come from
    // one moment.
    CAutoLock g(&m_listsLock);
    // The order must match kSetKeys here and in ReadDocument, or the lists would swap places.
    const std::set<uint64_t>* sets[3] = {&m_buddies, &m_strangers, &m_blacks};
    for (int i = 0; i < 3; ++i)
        if (!WriteSet(doc.Get(), kSetKeys[i], *sets[i])) return false;

    HmpRef<hmp_bundler> recent;
    if (!doc->create_bundler("RLIST", recent.Out()) || !recent->set_uint("TIME", m_dwRecentSeq) ||
        !recent->set_bool("FLAG", m_bRecentRoam))
        return false;
    for (int i = 0; i < 3; ++i) {
        HmpRef<hmp_bundler> holder;
        HmpRef<hmp_array> arr;
        if (!recent->create_bundler(kRecentBundleKeys[i], holder.Out()) ||
            !holder->create_array(kRecentArrayKeys[i], arr.Out()))
            return false;
        for (const auto& [uin, e] : m_recent[i]) {
            HmpRef<hmp_bundler> el;
            if (!arr->create_bundler(-1, el.Out()) || !el->set_uint("UIN", uin) || !el->set_uint("TIME", e.dwTime))
                return false;
            // Only the first list carries the two type bytes; AddRecentContact stores 0 in the
            // others, so leaving them out loses nothing.
            if (i == 0 && (!el->set_uchar("MTYPE", e.cMType) || !el->set_uchar("STYPE", e.cSType))) return false;
        }
    }
    for (const ValueKey& v : kValueKeys)
        if (!doc->set_uint(v.key, m_values.*v.field)) return false;

    HmpRef<hmp_array> teams;
    if (!doc->create_array("TLIST", teams.Out())) return false;
    for (const tag_user_team_info* team : m_teams) {
        HmpRef<hmp_bundler> el;
        // The id is kept in one byte, so it must lie in 0 to 255 to come back unchanged. The
        // name's length is given in bytes: 5 UTF-16 units make 10.
        if (!teams->create_bundler(-1, el.Out()) || !el->set_uchar("NO", uint8_t(team->dwTeamId)) ||
            !el->set_buffer("NAME", team->strName.pStr, team->strName.pStr ? team->strName.dwLen * 2 : 0))
            return false;
    }
    return doc->serialize(block, size);
}

bool CInfoUser::ReadDocument(const tag_st_buf& blob) {
    HmpRef<hmp_bundler> doc(infostore::NewBundle());
    // All of this is checked before any member changes, so bytes that cannot be decoded leave the
    // lists as they were.
    if (!doc || blob.IsEmpty() || !doc->deserialize(blob.pData, blob.dwLen)) return false;

    CAutoLock g(&m_listsLock);
    std::set<uint64_t>* sets[3] = {&m_buddies, &m_strangers, &m_blacks};
    // Sets, recent lists and teams are added to, not replaced. Load calls Free first; a second
    // read without that would append every team again.
    for (int i = 0; i < 3; ++i) ReadSet(doc.Get(), kSetKeys[i], *sets[i]);

    HmpRef<hmp_bundler_read> recent;
    if (doc->get_bundler_read("RLIST", recent.Out())) {
        recent->get_uint("TIME", m_dwRecentSeq);
        recent->get_bool("FLAG", m_bRecentRoam);
        for (int i = 0; i < 3; ++i) {
            HmpRef<hmp_bundler_read> holder;
            HmpRef<hmp_array_read> arr;
            if (!recent->get_bundler_read(kRecentBundleKeys[i], holder.Out()) ||
                !holder->get_array_read(kRecentArrayKeys[i], arr.Out()))
                continue;
            for (uint32_t k = 0; k < arr->get_count(); ++k) {
                HmpRef<hmp_bundler_read> el;
                uint32_t uin = 0;
                if (!arr->get_bundler_read(int(k), el.Out()) || !el->get_uint("UIN", uin)) continue;
                // A uin that appears twice in the array ends in one entry, with the later
                // element's values written over it.
                RecentEntry& e = m_recent[i][uin];
                el->get_uint("TIME", e.dwTime);
                if (i == 0) {
                    el->get_uchar("MTYPE", e.cMType);
                    el->get_uchar("STYPE", e.cSType);
                }
            }
        }
    } else {
        IMLog(2, kLog, "data is null!");
    }

    // Cleared first, so that a key the document lacks does not keep an earlier account's value.
    m_values = tag_user_list_values{};
    for (const ValueKey& v : kValueKeys) doc->get_uint(v.key, m_values.*v.field);

    HmpRef<hmp_array_read> teams;
    if (doc->get_array_read("TLIST", teams.Out())) {
        for (uint32_t k = 0; k < teams->get_count(); ++k) {
            HmpRef<hmp_bundler_read> el;
            if (!teams->get_bundler_read(int(k), el.Out())) continue;
            tag_user_team_info* team = tag_user_team_info::CreateInstance();
            uint8_t no = 0;
            if (el->get_uchar("NO", no)) team->dwTeamId = no;
            const uint8_t* p = nullptr;
            uint32_t n = 0;
            // At least one whole UTF-16 unit is needed, and an odd last byte is dropped: 7 bytes
            // give 3 units. The copy avoids reading char16_t through a byte pointer of unknown
            // alignment.
            if (el->get_buffer("NAME", p, n) && n >= 2) {
                std::u16string name(n / 2, u'\0');
                std::memcpy(name.data(), p, name.size() * 2);
                SetStStrU16(team->strName, name.c_str(), int(name.size()));
            }
            m_teams.push_back(team);
        }
    }
    return true;
}

// ---- load and save ----

bool CInfoUser::Load(CDbAgent* agent) {
    IMLog(2, kLog, "Load Begin");
    // Comes before every check, so a Load that returns false does not bring the former state back.
    Free();
    tagTABLE_INFO* hUser = GetUserTableHandle(agent);
    if (!hUser) {
        IMLog(1, kLog, "GetTableHandle fail !");
        return false;
    }
    {
        // Held over the whole read, so other threads see no half-filled map.
        CRWLockGuard w(&m_lock, false);
        if (!agent->Query(hUser)) {
            IMLog(1, kLog, "something wrong with the database table user!");
            return false;
        }
        for (;;) {
            // Each row needs a record to be read into, so the last one made gets no row and is
            // released.
            tag_user_info* rec = tag_user_info::CreateInstance();
            if (!agent->FetchRow(hUser, rec)) {
                rec->UnlockRelease();
                break;
            }
            rec->SetLock(&m_lock);
            // When two rows carry the same uin the later one wins, and the earlier record gives up
            // the map's reference.
            auto [it, added] = m_users.emplace(rec->uUin, rec);
            if (!added) {
                infostore::ReleaseOwned(it->second);
                it->second = rec;
            }
        }
    }

    tagTABLE_INFO* hList = GetUserListTableHandle(agent);
    if (!hList) {
        IMLog(1, kLog, "Load,GetUserListTableHandle fail");
        return false;
    }
    const DbBindValue id = DbBindValue::Int(1);
    if (!agent->Query(hList, "select * from `ulist` where ID=?;", &id, 1)) {
        IMLog(1, kLog, "Load,GetUserlist Query fail");
        return false;
    }
    tag_db_id_data row;
    if (!agent->FetchRow(hList, &row)) {
        // Nothing saved for this account yet: an empty list is its true state.
        IMLog(2, kLog, "Load Complete(none)");
        return true;
    }
    if (!ReadDocument(row.bufData)) {
        IMLog(1, kLog, "Load,GetUserlist set_doc fail,ulen[%u]", row.bufData.dwLen);
        return false;
    }
    IMLog(2, kLog, "Load Complete");

    // The lists lock is free again here and the loop walks a copy, so a callback may use or change
    // the stranger list. Each uin is reported as added, with 0 for removed.
    if (m_pNotify) {
        std::vector<uint64_t> strangers;
        GetStrangerList(strangers);
        for (uint64_t uin : strangers) m_pNotify->OnStrangerListChange(uin, 0);
    }
    return true;
}

bool CInfoUser::Save(CDbAgent* agent) {
    tagTABLE_INFO* hUser = GetUserTableHandle(agent);
    if (!hUser) {
        IMLog(1, kLog, "Save GetTableHandle fail, table name [user]");
        return false;
    }
    const uint64_t self = agent->GetCurrentUin();
    tag_st_buf computerId;
    const bool haveId = GetComputerId(self, computerId);
    // Done before the rows are written, so that the user table gets the new id. The write lock is
    // needed because a record that readers may hold is being changed.
    if (haveId) {
        CRWLockGuard w(&m_lock, false);
        auto it = m_users.find(self);
        if (it != m_users.end()) it->second->bufBGUID = computerId;
    }

    if (!agent->BeginTransaction(hUser)) {
        IMLog(1, kLog, "Save uin info fail ");
        return false;
    }
    // Inserting over the old table would keep the rows of users that have since left the map.
    agent->ReCreateTable(hUser);
    {
        CRWLockGuard r(&m_lock, true);
        for (auto& [uin, rec] : m_users)
            if (!agent->InsertOrReplace(hUser, rec)) IMLog(1, kLog, "failed to insert new user");
    }
    if (!agent->CommitTransaction(hUser)) {
        IMLog(1, kLog, "Save uin info fail ");
        return false;
    }

    // The user table is committed by now; a failure from here on returns false but does not undo
    // it.
    tagTABLE_INFO* hList = GetUserListTableHandle(agent);
    if (!hList) {
        IMLog(1, kLog, "Save,GetUserListTableHandle fail");
        return false;
    }
    // Without a computer id of this sign-in the stored one stays.
    tag_db_id_data idRow;
    idRow.dwID = 2;
    if (haveId) {
        idRow.bufData = computerId;
    } else {
        const DbBindValue two = DbBindValue::Int(2);
        // The stored row must be read now, because the list table is made anew below. FetchRow
        // fills the whole row, hence the id is set again afterwards.
        if (agent->Query(hList, "select * from `ulist` where ID=?;", &two, 1)) {
            agent->FetchRow(hList, &idRow);
            idRow.dwID = 2;
        }
    }

    tag_db_id_data docRow;
    docRow.dwID = 1;
    uint8_t* block = nullptr;
    uint32_t size = 0;
    // Built before the transaction opens, so a failure here leaves the list table untouched.
    if (!BuildDocument(block, size)) {
        IMLog(1, kLog, "pdata is Null!");
        return false;
    }
    SetStBuf(docRow.bufData, block, size);
    std::free(block);

    // A statement that fails inside a transaction rolls it back, and the
    // commit then reports it.
    bool ok = agent->BeginTransaction(hList);
    if (ok) {
        agent->ReCreateTable(hList);
        agent->InsertOrReplace(hList, &docRow);
        ok = agent->CommitTransaction(hList);
    }
    // A transaction of its own, so that a failing id row cannot roll back the document. An empty
    // id writes no row, and Save succeeds only when both commits do.
    bool idOk = agent->BeginTransaction(hList);
    if (idOk) {
        if (!idRow.bufData.IsEmpty()) agent->InsertOrReplace(hList, &idRow);
        idOk = agent->CommitTransaction(hList);
    }

    if (ok && idOk) {
        IMLog(2, kLog, "save userlist data success");
        return true;
    }
    IMLog(1, kLog, "save userlist data fail!!");
    return false;
}
