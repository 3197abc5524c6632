/*
 * Keeps sign-ins, temporary sessions and groups in memory and moves them to and from database
 * tables through CDbAgent. A Load drops what memory holds and rebuilds it from the stored rows,
 * and a Save writes the whole set again, for sessions and groups inside transactions. CRememberPsw
 * needs a Load before its first save, because Load supplies the agent and table handle. The other
 * two classes guard their maps with CRWLocks: a CRWLockGuard built with false takes the write
 * side, one built with true the read side. The containers own the records in them, so a record
 * that gives way to another with the same key is released.
 */
#include "engine/storage/sessionstores.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/corecheck.h"
#include "engine/base/log.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/dbtables.h"
#include "engine/storage/userstore.h"

using infostore::HmpRef;

// ---- column tables ----

const tagCOLUMN_INFO kTempSessionColumns[] = {
    DB_COLUMN("uTarUin", kMapU64, tag_st_tempsession_info, uTarUin),
    DB_PROPERTIES_COLUMN(),
    DB_COLUMN_END(),
};

// Fields that have no column of their own in kTempSessionColumns. Both lists go to
// CreateTableHandle together, and a new entry has to stand before DB_COLUMN_END.
const tagCOLUMN_INFO kTempSessionProperties[] = {
    DB_COLUMN("PS", kMapU8, tag_st_tempsession_info, cPS),
    DB_COLUMN("VER", kMapU8, tag_st_tempsession_info, cVER),
    DB_COLUMN("SIT", kMapU8, tag_st_tempsession_info, cSIT),
    DB_COLUMN("CT", kMapU8, tag_st_tempsession_info, cCT),
    DB_COLUMN("SVT", kMapU8, tag_st_tempsession_info, cSVT),
    DB_COLUMN("EXP", kMapU32, tag_st_tempsession_info, dwEXP),
    DB_COLUMN("RB", kMapU32, tag_st_tempsession_info, dwRB),
    DB_COLUMN("C2C", kMapBuf, tag_st_tempsession_info, bufC2C),
    DB_COLUMN("ZRS", kMapBuf, tag_st_tempsession_info, bufZRS),
    DB_COLUMN_END(),
};

// Mapped on tag_group_mem_row, because db_uID exists only there and not in the records kept in
// memory. The member's uin is stored under the column name "uUin".
const tagCOLUMN_INFO kGroupMemberColumns[] = {
    DB_COLUMN("db_uID", kMapU64, tag_group_mem_row, db_uID),
    DB_COLUMN("uGroupUin", kMapU64, tag_group_mem_row, uGroupUin),
    DB_COLUMN("uUin", kMapU64, tag_group_mem_row, uMemberUin),
    DB_PROPERTIES_COLUMN(),
    DB_COLUMN_END(),
};

// These belong to the plain member record but are mapped on the row type as well, since Save and
// Load pass a tag_group_mem_row to the agent.
const tagCOLUMN_INFO kGroupMemberProperties[] = {
    DB_COLUMN("CF", kMapU8, tag_group_mem_row, cCF),
    DB_COLUMN("CFE", kMapU8, tag_group_mem_row, cCFE),
    DB_COLUMN("NK", kMapStrU16, tag_group_mem_row, strNK),
    DB_COLUMN("PH", kMapStrU16, tag_group_mem_row, strPH),
    DB_COLUMN("EM", kMapStrU16, tag_group_mem_row, strEM),
    DB_COLUMN("ME", kMapStrU16, tag_group_mem_row, strME),
    DB_COLUMN("GD", kMapU8, tag_group_mem_row, cGD),
    DB_COLUMN_END(),
};

namespace {

// ---- hmp helpers ----

// A copy of a bundle, made by serialising it and reading it back.
hmp_bundler* CopyBundle(const hmp_bundler* src) {
    // Null is returned both for no source and for a failed copy; SetUiData tells the two apart by
    // looking at its own argument.
    if (!src) return nullptr;
    uint8_t* block = nullptr;
    uint32_t size = 0;
    if (!src->serialize(block, size)) return nullptr;
    hmp_bundler* copy = infostore::NewBundle();
    // A bundle that can't be read back is released here, so a caller gets a full copy or none. The
    // block from serialize is freed on both paths.
    if (copy && !copy->deserialize(block, size)) {
        copy->Release();
        copy = nullptr;
    }
    std::free(block);
    return copy;
}

}  // namespace

// ---- tag_st_login_info ----

tag_st_login_info::tag_st_login_info(const tag_st_login_info& other)
    : strAccount(other.strAccount), bWithPsw(other.bWithPsw), pUiData(CopyBundle(other.pUiData)) {}

// Assigning a sign-in to itself returns early and so avoids a needless serialise and read back.
// Otherwise the old bundle is released inside SetUiData.
tag_st_login_info& tag_st_login_info::operator=(const tag_st_login_info& other) {
    if (this == &other) return *this;
    strAccount = other.strAccount;
    bWithPsw = other.bWithPsw;
    SetUiData(other.pUiData);
    return *this;
}

tag_st_login_info::~tag_st_login_info() {
    if (pUiData) pUiData->Release();
}

bool tag_st_login_info::SetUiData(const hmp_bundler* bundle) {
    // The copy is made before the old bundle is released, so the argument may be the very bundle
    // held here. When copying fails the old one is dropped all the same, pUiData becomes null and
    // the result is false; a null argument counts as success.
    hmp_bundler* copy = CopyBundle(bundle);
    if (pUiData) pUiData->Release();
    pUiData = copy;
    return !bundle || copy;
}

// ---- CRememberPsw ----

namespace {

constexpr const char* kLogPsw = "CRememberPsw";

// One element of "idInfo".
bool PackLoginSave(hmp_array* arr, const tag_login_save_info& e) {
    // An element holds two bundles: "UiData" with the account, the optional shell bundle and
    // bWithPsw, and "EnData" with the key and the uin. UnpackLoginSave reads the same names, so a
    // name has to change in both places or saved sign-ins lose that value.
    HmpRef<hmp_bundler> el;
    HmpRef<hmp_bundler> ui;
    HmpRef<hmp_bundler> en;
    if (!arr->create_bundler(-1, el.Out()) || !el->create_bundler("UiData", ui.Out())) return false;
    str_utf8 account(e.info.strAccount);
    if (!ui->set_string("Account", account.c_str(), account.dwLen)) return false;
    // The inner "UiData" is left out when the sign-in has no bundle, which the reader takes as
    // none.
    if (e.info.pUiData && !ui->set_bundler("UiData", e.info.pUiData)) return false;
    if (!ui->set_bool("bWithPsw", e.info.bWithPsw)) return false;
    if (!el->create_bundler("EnData", en.Out()) || !en->set_buf("key", e.bufEnData) ||
        !en->set_int64("uin", int64_t(e.uUin)))
        return false;
    return true;
}

// Builds a record from whatever the element holds: a missing bundle leaves its fields at their
// defaults and doesn't fail the element. The caller owns the record returned.
tag_login_save_info* UnpackLoginSave(const hmp_bundler_read* el) {
    tag_login_save_info* rec = tag_login_save_info::CreateInstance();
    HmpRef<hmp_bundler_read> ui;
    if (el->get_bundler_read("UiData", ui.Out())) {
        const char* p = nullptr;
        uint32_t n = 0;
        if (ui->get_string("Account", p, n) && n > 0) SetStStrU16FromUTF8(rec->info.strAccount, p, int(n));
        HmpRef<hmp_bundler_read> data;
        if (ui->get_bundler_read("UiData", data.Out()))
            rec->info.SetUiData(static_cast<const hmp_bundler*>(data.Get()));
        ui->get_bool("bWithPsw", rec->info.bWithPsw);
    }
    HmpRef<hmp_bundler_read> en;
    if (el->get_bundler_read("EnData", en.Out())) {
        en->get_wstring("key", rec->bufEnData);
        int64_t uin = 0;
        // The cast reverses the one made when packing, as the bundle stores the uin as a signed
        // 64-bit number.
        if (en->get_int64("uin", uin)) rec->uUin = uint64_t(uin);
    }
    return rec;
}

}  // namespace

CRememberPsw::~CRememberPsw() { Clear(); }

void CRememberPsw::Clear() {
    for (tag_login_save_info* rec : m_list) rec->UnlockRelease();
    m_list.clear();
}

bool CRememberPsw::Load(CDbAgent* agent, tagTABLE_INFO* hAppData) {
    if (!agent) {
        IMLog(1, kLogPsw, "DBAgent pointer is NULL, why??");
        return false;
    }
    // Stored before anything is read, so SaveLoginData also works after a Load that returned false
    // because no sign-in was saved yet. From here on the old list is gone, whatever the result.
    m_pAgent = agent;
    m_hAppData = hAppData;
    Clear();

    // SaveLoginData writes its row under the same ID, 2; the two values have to stay equal.
    const DbBindValue id = DbBindValue::Int(2);
    tag_db_id_data row;
    if (!hAppData || !agent->Query(hAppData, "select * from `gappdata` where ID=?;", &id, 1) ||
        !agent->FetchRow(hAppData, &row) || row.bufData.IsEmpty())
        return false;

    HmpRef<hmp_bundler> doc(infostore::NewBundle());
    HmpRef<hmp_array_read> arr;
    // A document that doesn't read, one without "idInfo" and one with an empty array all end as
    // nothing stored.
    if (!doc || !doc->deserialize(row.bufData.pData, row.bufData.dwLen) || !doc->get_array_read("idInfo", arr.Out()) ||
        arr->get_count() == 0) {
        IMLog(2, kLogPsw, "ReadInfo is Null may be No Data!");
        return false;
    }
    for (uint32_t i = 0; i < arr->get_count(); ++i) {
        HmpRef<hmp_bundler_read> el;
        // An element that isn't a bundle is skipped, so the list can be shorter than the array.
        if (!arr->get_bundler_read(int(i), el.Out())) continue;
        m_list.push_back(UnpackLoginSave(el.Get()));
    }
    return true;
}

// Walks the list in its stored order, so the first of several entries with the same account wins.
// The empty check keeps an entry without an account from matching an empty request.
tag_login_save_info* CRememberPsw::FindByAccount(const tag_st_stru16& account) const {
    if (account.IsEmpty()) return nullptr;
    for (tag_login_save_info* rec : m_list)
        if (rec->info.strAccount == account) return rec;
    return nullptr;
}

// When the account is unknown, uin keeps the value the caller gave it.
bool CRememberPsw::GetUinByAccount(const tag_st_stru16& account, uint64_t& uin) const {
    const tag_login_save_info* rec = FindByAccount(account);
    if (!rec) return false;
    uin = rec->uUin;
    return true;
}

bool CRememberPsw::GetEnDataByAccount(const tag_st_stru16& account, tag_st_buf& out) const {
    const tag_login_save_info* rec = FindByAccount(account);
    if (!rec) return false;
    out = rec->bufEnData;
    return true;
}

// Adds to out without emptying it first. Each entry is a new object with its own bundle copy, so
// it stays valid when the list is replaced by a later save.
void CRememberPsw::QueryLoginInfo(const tag_st_stru16& account, pt_ar<tag_st_login_info>& out) const {
    if (account.IsEmpty()) {
        for (const tag_login_save_info* rec : m_list) out.push_back(new tag_st_login_info(rec->info));
        return;
    }
    if (const tag_login_save_info* rec = FindByAccount(account)) out.push_back(new tag_st_login_info(rec->info));
}

// Builds the new list and its document side by side and swaps the list in only after the row is
// written. Say A (uin 100) and B (uin 200) are stored, selfUin is 100 and the caller passes B, A,
// C: B goes in as stored, A and the new C as passed, and the kept order is B, A, C.
bool CRememberPsw::SaveLoginData(const std::vector<tag_login_save_info*>& list, uint64_t selfUin) {
    if (!m_pAgent || !m_hAppData) {
        IMLog(1, kLogPsw, "DBAgent pointer is NULL, why??");
        return false;
    }
    std::vector<tag_login_save_info*> merged;
    // The clones belong to merged until the final move, so the failure exits taken once the loop
    // has begun call this to release them.
    auto dropMerged = [&merged] {
        for (tag_login_save_info* rec : merged) rec->UnlockRelease();
        merged.clear();
    };
    HmpRef<hmp_bundler> doc(infostore::NewBundle());
    HmpRef<hmp_array> arr;
    if (!doc || !doc->create_array("idInfo", arr.Out())) return false;
    for (const tag_login_save_info* e : list) {
        if (!e) {
            IMLog(1, kLogPsw, "why list elm is NULL?");
            dropMerged();
            return false;
        }
        // Changes are made to a clone, which leaves the caller's record as it was and gives the
        // store an object of its own.
        tag_login_save_info* copy = e->Clone();
        const tag_login_save_info* stored = FindByAccount(e->info.strAccount);
        // Only the signed-in account (and accounts new here) may change what is kept.
        if (stored && (e->uUin != selfUin || e->uUin == 0)) {
            // Credential, uin and login info are taken back together, so a kept entry never mixes
            // a stored credential with a new account text or bundle.
            copy->bufEnData = stored->bufEnData;
            copy->uUin = stored->uUin;
            copy->info = stored->info;
        }
        merged.push_back(copy);
        if (!PackLoginSave(arr.Get(), *copy)) {
            dropMerged();
            return false;
        }
    }

    uint8_t* block = nullptr;
    uint32_t size = 0;
    tag_db_id_data row;
    row.dwID = 2;
    bool ok = doc->serialize(block, size);
    if (ok) {
        // The row's buffer has to be filled before the block is freed, as the insert below reads
        // from the row.
        ok = SetStBuf(row.bufData, block, size);
        std::free(block);
    }
    ok = ok && m_pAgent->InsertOrReplace(m_hAppData, &row);
    if (ok) {
        IMLog(2, kLogPsw, "SaveLoginData insert or replace success eType[%d]", 2);
        // The old records are released only now, because the loop above still looked up and copied
        // from them. The move then hands over the clones, so dropMerged must not run on this path.
        Clear();
        m_list = std::move(merged);
    } else {
        IMLog(1, kLogPsw, "SaveLoginData insert or replace Fail eType[%d]", 2);
        dropMerged();
    }
    return ok;
}

// ---- CInfoSession ----

namespace {
constexpr const char* kLogSession = "InfoSession";
}

CInfoSession::~CInfoSession() {
    CRWLockGuard w(&m_lock, false);
    FreeLocked();
}

// Uses the handle already registered with the agent and creates it only on the first request. A
// null agent gives a null handle, which Save and Load report as a failure.
tagTABLE_INFO* CInfoSession::GetTableHandle(CDbAgent* agent) {
    if (!agent) return nullptr;
    tagTABLE_INFO* h = agent->GetTableHandle(kDbFileInfo, kTableTempSessions);
    return h ? h
             : agent->CreateTableHandle(kTempSessionColumns, kTableTempSessions, kDbFileInfo, 0,
                                        kTempSessionProperties);
}

// The caller must hold m_lock for writing; the lock isn't taken here, so that SetRecords can free
// and refill in one locked step.
void CInfoSession::FreeLocked() {
    for (auto& [uin, rec] : m_records) rec->UnlockRelease();
    m_records.clear();
}

void CInfoSession::Free() {
    CRWLockGuard w(&m_lock, false);
    FreeLocked();
}

// Readers see either the old set or the new one, as the lock spans both steps. Null entries are
// skipped, and of two records with the same uTarUin the later one stays.
void CInfoSession::SetRecords(std::vector<tag_st_tempsession_info*>& records) {
    CRWLockGuard w(&m_lock, false);
    FreeLocked();
    for (tag_st_tempsession_info* rec : records) {
        if (!rec) continue;
        auto [it, added] = m_records.emplace(rec->uTarUin, rec);
        if (!added) {
            it->second->UnlockRelease();
            it->second = rec;
        }
    }
    // The pointers now belong to the map; emptying the vector keeps the caller from releasing them
    // again.
    records.clear();
}

// Ownership moves to the caller: the map is emptied without releasing the records, and out is
// added to, not replaced.
void CInfoSession::TakeRecords(std::vector<tag_st_tempsession_info*>& out) {
    CRWLockGuard w(&m_lock, false);
    for (auto& [uin, rec] : m_records) out.push_back(rec);
    m_records.clear();
}

// A record already held for the same uin is released and replaced, so the caller's older view of
// it survives only as a copy from QueryRecord.
bool CInfoSession::AddRecord(tag_st_tempsession_info* record) {
    if (!record) return false;
    CRWLockGuard w(&m_lock, false);
    auto [it, added] = m_records.emplace(record->uTarUin, record);
    if (!added) {
        it->second->UnlockRelease();
        it->second = record;
    }
    return true;
}

bool CInfoSession::QueryRecord(uint64_t uin, tag_st_tempsession_info** out) {
    if (!out) return false;
    // The clone is made while the read lock is held, so the record can't be replaced or freed
    // halfway through copying.
    CRWLockGuard r(&m_lock, true);
    auto it = m_records.find(uin);
    if (it == m_records.end()) return false;
    *out = it->second->Clone();
    return true;
}

size_t CInfoSession::GetCount() {
    CRWLockGuard r(&m_lock, true);
    return m_records.size();
}

bool CInfoSession::Save(CDbAgent* agent) {
    // Runs before m_lock is taken, because the link fills the store through SetRecords, which
    // takes the write lock itself. If it returns false, the table is left untouched.
    if (m_pLink && !m_pLink->SaveSessions(*this)) return false;
    tagTABLE_INFO* h = GetTableHandle(agent);
    if (!h) {
        IMLog(1, kLogSession, "GetTableHandle fail !");
        return false;
    }
    if (!agent->BeginTransaction(h)) {
        IMLog(1, kLogSession, "Save uin info fail ");
        return false;
    }
    // The inserts below only add or replace rows, so clearing out sessions that have left the map
    // rests on this call. It comes after BeginTransaction to be part of the same transaction as
    // the inserts.
    agent->ReCreateTable(h);
    {
        CRWLockGuard r(&m_lock, true);
        for (auto& [uin, rec] : m_records)
            if (!agent->InsertOrReplace(h, rec)) IMLog(1, kLogSession, "failed to insert new user");
    }
    if (!agent->CommitTransaction(h)) {
        IMLog(1, kLogSession, "Save uin info fail ");
        return false;
    }
    return true;
}

bool CInfoSession::Load(CDbAgent* agent) {
    // Free takes the write lock itself and so has to come before the locked block below. The old
    // sessions are dropped even when no handle can be had.
    Free();
    tagTABLE_INFO* h = GetTableHandle(agent);
    if (!h) {
        IMLog(1, kLogSession, "GetTableHandle fail !");
        return false;
    }
    {
        CRWLockGuard w(&m_lock, false);
        if (!agent->Query(h)) {
            IMLog(1, kLogSession, "something wrong with the database table user!");
            return false;
        }
        for (;;) {
            // The record is made before the fetch that fills it, so the last one, for which no row
            // was left, has to be released before the loop ends.
            tag_st_tempsession_info* rec = tag_st_tempsession_info::CreateInstance();
            if (!agent->FetchRow(h, rec)) {
                rec->UnlockRelease();
                break;
            }
            auto [it, added] = m_records.emplace(rec->uTarUin, rec);
            if (!added) {
                it->second->UnlockRelease();
                it->second = rec;
            }
        }
    }
    // Called after the locked block has closed, since the link takes the records out through
    // TakeRecords, which needs the write lock.
    return m_pLink ? m_pLink->LoadSessions(*this) : true;
}

// ---- CInfoGroup ----

namespace {

constexpr const char* kLogGroup = "InfoGroup";

// Writes each uin as 8 bytes, lowest byte first, in ascending order. The uin 0x0102 becomes 02 01
// 00 00 00 00 00 00, and three uins make 24 bytes. BufToUinList relies on this layout.
void UinListToBuf(const std::set<uint64_t>& uins, tag_st_buf& out) {
    std::vector<uint8_t> bytes;
    bytes.reserve(uins.size() * 8);
    for (uint64_t uin : uins)
        for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(uin >> (8 * i)));
    SetStBuf(out, bytes.data(), uint32_t(bytes.size()));
}

// The reverse of UinListToBuf. A length of 16 gives two uins, or one if they are equal; 20 isn't a
// multiple of 8 and gives false with an empty set. An empty buffer is valid and means no members.
bool BufToUinList(const tag_st_buf& buf, std::set<uint64_t>& out) {
    out.clear();
    if (buf.dwLen % 8 != 0) return false;
    for (uint32_t off = 0; off < buf.dwLen; off += 8) {
        uint64_t uin = 0;
        // Each byte is widened to 64 bits before the shift, as shifts up to 56 don't fit an int.
        for (int i = 0; i < 8; ++i) uin |= uint64_t(buf.pData[off + i]) << (8 * i);
        out.insert(uin);
    }
    return true;
}

}  // namespace

// The group lock is let go before the member lock is taken. No method of this class holds both at
// once, so there is no lock order to keep; nesting them in new code would introduce one.
CInfoGroup::~CInfoGroup() {
    {
        CRWLockGuard w(&m_groupLock, false);
        FreeGroupsLocked();
    }
    CRWLockGuard w(&m_memberLock, false);
    FreeMembersLocked();
}

tagTABLE_INFO* CInfoGroup::GetGroupTableHandle(CDbAgent* agent) {
    if (!agent) return nullptr;
    tagTABLE_INFO* h = agent->GetTableHandle(kDbFileInfo, kTableGroup);
    return h ? h : agent->CreateTableHandle(kGroupColumns, kTableGroup, kDbFileInfo, 0, kGroupProperties);
}

tagTABLE_INFO* CInfoGroup::GetGroupMemTableHandle(CDbAgent* agent) {
    if (!agent) return nullptr;
    tagTABLE_INFO* h = agent->GetTableHandle(kDbFileInfo, kTableGroupMember);
    return h ? h
             : agent->CreateTableHandle(kGroupMemberColumns, kTableGroupMember, kDbFileInfo, 0,
                                        kGroupMemberProperties);
}

// The caller must hold m_groupLock for writing.
void CInfoGroup::FreeGroupsLocked() {
    for (auto& [uin, rec] : m_groups) infostore::ReleaseOwned(rec);
    m_groups.clear();
}

// The caller must hold m_memberLock for writing.
void CInfoGroup::FreeMembersLocked() {
    for (auto& [group, members] : m_members)
        for (auto& [uin, rec] : members) infostore::ReleaseOwned(rec);
    m_members.clear();
}

void CInfoGroup::Free() {
    IMLog(2, kLogGroup, "Free...");
    {
        CRWLockGuard w(&m_groupLock, false);
        FreeGroupsLocked();
    }
    CRWLockGuard w(&m_memberLock, false);
    FreeMembersLocked();
}

// The uins come out in ascending order, as the map is sorted by them.
void CInfoGroup::GetGroupList(std::vector<uint64_t>& out) {
    out.clear();
    CRWLockGuard r(&m_groupLock, true);
    for (const auto& [uin, rec] : m_groups) out.push_back(uin);
}

// Looks in the groups' member sets and not in m_members, so a member counts even when no member
// record exists for it.
bool CInfoGroup::IsInAnyGroup(uint64_t uin) {
    CRWLockGuard r(&m_groupLock, true);
    for (const auto& [g, rec] : m_groups)
        if (rec->setMembers.count(uin)) return true;
    return false;
}

// Adds to out without clearing it, unlike GetGroupList. A uin that is in several groups appears
// once.
void CInfoGroup::GetAllMemberUins(std::set<uint64_t>& out) {
    CRWLockGuard r(&m_groupLock, true);
    for (const auto& [g, rec] : m_groups) out.insert(rec->setMembers.begin(), rec->setMembers.end());
}

bool CInfoGroup::QueryGroupInfo(uint64_t groupUin, tag_group_info** out) {
    if (!out) return false;
    CRWLockGuard r(&m_groupLock, true);
    auto it = m_groups.find(groupUin);
    if (it == m_groups.end()) return false;
    // The reference is added while the read lock is held; otherwise RemoveGroup could release the
    // record between the lookup and the caller's use of it.
    infostore::AddRefHeld(it->second);
    *out = it->second;
    return true;
}

bool CInfoGroup::QueryGroupMemInfo(uint64_t groupUin, uint64_t memberUin, tag_group_mem_info** out) {
    if (!out) return false;
    CRWLockGuard r(&m_memberLock, true);
    auto g = m_members.find(groupUin);
    if (g == m_members.end()) return false;
    auto it = g->second.find(memberUin);
    if (it == g->second.end()) return false;
    infostore::AddRefHeld(it->second);
    *out = it->second;
    return true;
}

// Reading the map without its lock works because the map is changed on the core thread, the one
// this runs on. The pointer is good until the record is removed or the store is freed or loaded
// again.
tag_group_info* CInfoGroup::FindGroupInfo(uint64_t groupUin) {
    IM_CORE_THREAD_ONLY();
    auto it = m_groups.find(groupUin);
    return it == m_groups.end() ? nullptr : it->second;
}

tag_group_mem_info* CInfoGroup::FindGroupMemInfo(uint64_t groupUin, uint64_t memberUin) {
    IM_CORE_THREAD_ONLY();
    auto g = m_members.find(groupUin);
    if (g == m_members.end()) return nullptr;
    auto it = g->second.find(memberUin);
    return it == g->second.end() ? nullptr : it->second;
}

tag_group_info* CInfoGroup::GetOrCreateGroupInfo(uint64_t groupUin) {
    IM_CORE_THREAD_ONLY();
    if (tag_group_info* rec = FindGroupInfo(groupUin)) return rec;
    tag_group_info* rec = tag_group_info::CreateInstance();
    rec->uUIN = groupUin;
    // The lock is attached before the record enters the map, so a reader on another thread never
    // finds a record without it.
    rec->SetLock(&m_groupLock);
    // Needed although the lookup above took no lock: readers on other threads may be walking the
    // map. Since only the core thread adds groups, the uin is still absent here and the emplace
    // takes the new record.
    CRWLockGuard w(&m_groupLock, false);
    m_groups.emplace(groupUin, rec);
    return rec;
}

tag_group_mem_info* CInfoGroup::GetOrCreateGroupMemInfo(uint64_t groupUin, uint64_t memberUin) {
    IM_CORE_THREAD_ONLY();
    if (tag_group_mem_info* rec = FindGroupMemInfo(groupUin, memberUin)) return rec;
    tag_group_mem_info* rec = tag_group_mem_info::CreateInstance();
    rec->uGroupUin = groupUin;
    rec->uMemberUin = memberUin;
    rec->SetLock(&m_memberLock);
    CRWLockGuard w(&m_memberLock, false);
    // The operator[] creates the group's inner map with its first member. No record in m_groups is
    // needed or made for it.
    m_members[groupUin].emplace(memberUin, rec);
    return rec;
}

// True when either map knew the group, as member records can exist without a group record. The
// maps are changed one after the other, so a reader in between can still find members of a group
// already gone.
bool CInfoGroup::RemoveGroup(uint64_t groupUin) {
    bool found = false;
    {
        CRWLockGuard w(&m_groupLock, false);
        auto it = m_groups.find(groupUin);
        if (it != m_groups.end()) {
            infostore::ReleaseOwned(it->second);
            m_groups.erase(it);
            found = true;
        }
    }
    CRWLockGuard w(&m_memberLock, false);
    auto g = m_members.find(groupUin);
    if (g != m_members.end()) {
        for (auto& [uin, rec] : g->second) infostore::ReleaseOwned(rec);
        m_members.erase(g);
        found = true;
    }
    return found;
}

// Removes the member record only; the group's setMembers is untouched, so IsInAnyGroup and
// GetAllMemberUins follow that set and not this call.
bool CInfoGroup::RemoveGroupMem(uint64_t groupUin, uint64_t memberUin) {
    CRWLockGuard w(&m_memberLock, false);
    auto g = m_members.find(groupUin);
    if (g == m_members.end()) return false;
    auto it = g->second.find(memberUin);
    if (it == g->second.end()) return false;
    infostore::ReleaseOwned(it->second);
    g->second.erase(it);
    // Without this an empty inner map would stay behind for each group whose last member record
    // was removed.
    if (g->second.empty()) m_members.erase(g);
    return true;
}

// Counts member records, so a uin in two groups counts twice: groups with 3 and 2 records give 5.
size_t CInfoGroup::GetMemberCount() {
    CRWLockGuard r(&m_memberLock, true);
    size_t n = 0;
    for (const auto& [g, members] : m_members) n += members.size();
    return n;
}

// Writes members and groups in two separate transactions, members first. If the group part fails,
// the result is false although the member rows are already committed.
bool CInfoGroup::Save(CDbAgent* agent) {
    tagTABLE_INFO* hMem = GetGroupMemTableHandle(agent);
    if (!hMem) {
        IMLog(1, kLogGroup, "Save GetGroupMemTableHandle fail, table name [user]");
        return false;
    }
    if (!agent->BeginTransaction(hMem)) {
        IMLog(1, kLogGroup, "Save group mem  info fail !!!");
        return false;
    }
    agent->ReCreateTable(hMem);
    {
        CRWLockGuard r(&m_memberLock, true);
        for (const auto& [g, members] : m_members) {
            for (const auto& [uin, rec] : members) {
                // The stored records are shared with readers: the row is a copy.
                tag_group_mem_row row;
                // The cast assigns just the member part of the row; db_uID isn't part of the
                // record and is worked out next.
                static_cast<tag_group_mem_info&>(row) = *rec;
                // Group 5 and member 7 give 5 * 2^32 + 7 = 21474836487, so the same member gets a
                // different key in each group.
                row.db_uID = GroupMemberRowId(rec->uGroupUin, rec->uMemberUin);
                if (!agent->InsertOrReplace(hMem, &row)) IMLog(1, kLogGroup, "failed to insert new user");
            }
        }
    }
    if (!agent->CommitTransaction(hMem)) {
        IMLog(1, kLogGroup, "Save group mem  info fail !!!");
        return false;
    }

    tagTABLE_INFO* hGroup = GetGroupTableHandle(agent);
    if (!hGroup) {
        IMLog(1, kLogGroup, "Save GetGroupTableHandle fail, table name [user]");
        return false;
    }
    if (!agent->BeginTransaction(hGroup)) {
        IMLog(1, kLogGroup, "Save group mem  info fail !!!");
        return false;
    }
    agent->ReCreateTable(hGroup);
    {
        CRWLockGuard r(&m_groupLock, true);
        for (const auto& [uin, rec] : m_groups) {
            tag_group_info row(*rec);
            // The member set is flattened into the copy only, so the record in memory never
            // carries the buffer form and a read lock is enough.
            UinListToBuf(rec->setMembers, row.bufLSTMEM);
            if (!agent->InsertOrReplace(hGroup, &row)) IMLog(1, kLogGroup, "failed to insert new group info");
        }
    }
    if (!agent->CommitTransaction(hGroup)) {
        IMLog(1, kLogGroup, "Save group mem  info fail !!!");
        return false;
    }
    return true;
}

bool CInfoGroup::Load(CDbAgent* agent) {
    IMLog(2, kLogGroup, "Load Begin");
    tagTABLE_INFO* hMem = GetGroupMemTableHandle(agent);
    if (!hMem) {
        IMLog(1, kLogGroup, "Load GetGroupMemTableHandle Fail");
        return false;
    }
    // Comes after the handle check, so without a member table handle the groups in memory stay as
    // they were. Later failures return with what has been read up to then.
    Free();
    {
        CRWLockGuard w(&m_memberLock, false);
        if (!agent->Query(hMem)) {
            IMLog(1, kLogGroup, "Query Group Mem info Fail");
            return false;
        }
        for (;;) {
            tag_group_mem_row row;
            if (!agent->FetchRow(hMem, &row)) break;
            // Copies the member part out of the row and leaves the row key behind, as Save works
            // it out again from the two uins.
            auto* rec = new tag_group_mem_info(static_cast<const tag_group_mem_info&>(row));
            rec->SetLock(&m_memberLock);
            // A reference into the nested maps, created as null when absent. A second row for the
            // same group and member releases the first record and takes its place.
            tag_group_mem_info*& slot = m_members[rec->uGroupUin][rec->uMemberUin];
            if (slot) infostore::ReleaseOwned(slot);
            slot = rec;
        }
    }

    tagTABLE_INFO* hGroup = GetGroupTableHandle(agent);
    if (!hGroup) {
        IMLog(1, kLogGroup, "Load GetGroupTableHandle Fail");
        return false;
    }
    {
        CRWLockGuard w(&m_groupLock, false);
        if (!agent->Query(hGroup)) {
            IMLog(1, kLogGroup, "Load Query Group Info  Fail");
            return false;
        }
        for (;;) {
            tag_group_info* rec = tag_group_info::CreateInstance();
            if (!agent->FetchRow(hGroup, rec)) {
                rec->UnlockRelease();
                break;
            }
            // A list of the wrong length is logged and the group is still kept, with an empty
            // member set.
            if (!BufToUinList(rec->bufLSTMEM, rec->setMembers))
                IMLog(1, kLogGroup, "Buf2UinList fail,buf.ulen=[%d]", int(rec->bufLSTMEM.dwLen));
            // From here on setMembers is the form in use; the buffer is dropped so that no second,
            // ageing copy of the list remains.
            rec->bufLSTMEM.Clear();
            rec->SetLock(&m_groupLock);
            auto [it, added] = m_groups.emplace(rec->uUIN, rec);
            if (!added) {
                infostore::ReleaseOwned(it->second);
                it->second = rec;
            }
        }
    }
    IMLog(2, kLogGroup, "Load Compelete");
    return true;
}
