/*
 * Holds the state of the signed-in account: the user, group, session and message stores and the
 * saved sign-ins all work through one database agent, which opens a global database and the
 * account's own. Initialize prepares the global folder and database, and SetLoginUin then closes
 * one account and opens the next. Added messages gather in one open transaction, which a posted
 * callback, Save or an account switch commits before the waiting callbacks are told the result.
 * Save writes the user, group and session stores, which an account switch does not do by itself.
 * The rest builds picture and head paths, keeps small data blobs by type and forwards queries to
 * the stores.
 */
#include "engine/storage/infocenter.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include "engine/core/corecheck.h"
#include "engine/base/fileutil.h"
#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"
#include "engine/core/msgqueue.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/dbtables.h"
#include "engine/storage/msghistory.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kLog = "InfoCenter";
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Best effort: a null or empty path is skipped and the result of chmod is not reported, so callers
// go on either way.
void MakePrivate(const char* path, mode_t mode) {
    if (path && *path) ::chmod(path, mode);
}

// Makes a folder of the engine's; the ones it makes or owns by name are the user's only.
void MakeEngineDir(const tag_st_str& path) {
    // The result is not looked at, so a folder that already existed gets the private mode too.
    // Initialize treats the global folder differently and checks for 0 first.
    CreateDirUTF8(path.c_str());
    MakePrivate(path.c_str(), kPrivateDirMode);
}

// False when the path is unknown or converts to an empty string; out is meant to be used only
// after true.
bool DbFilePathUTF8(int type, std::string& out) {
    tag_st_stru16 path;
    if (!DBVerHelper::GetDbFilePath(type, path)) return false;
    out = tag_st_str(path).c_str();
    return !out.empty();
}

void MakeDbFilePrivate(int type) {
    std::string path;
    if (DbFilePathUTF8(type, path)) MakePrivate(path.c_str(), kPrivateFileMode);
}

}  // namespace

// The message store is made here and not replaced later, so the other methods use m_pMsg without a
// null test.
CInfoCenter::CInfoCenter() : m_pMsg(std::make_unique<CInfoMsg>()) {}
// Defaulted here, where CInfoMsg is a complete type, because unique_ptr needs that to delete it.
CInfoCenter::~CInfoCenter() = default;

// ---- set-up ----

bool CInfoCenter::Initialize(const char* globalPath) {
    IMLog(2, kLog, "BuildTime [%s] [%s]", __DATE__, __TIME__);
    if (!globalPath) {
        IMLog(1, kLog, "Initialize, path_golbal is null");
        return false;
    }
    // Slashes are made uniform before the path is stored, since every later path is this text with
    // a forward-slash suffix added.
    tag_st_str base(globalPath);
    ToForwardSlashes(base);
    SetGlobalPathStr(base.c_str());
    // A data folder made here is the user's only; one that exists is left as it is.
    if (CreateDirUTF8(base.c_str()) == 0) MakePrivate(base.c_str(), kPrivateDirMode);

    if (DBVerHelper::IsDbFileExist(kDbFileGlobal)) {
        uint32_t version = 0;
        // The conditions run in order and stop at the first false one: a file whose version cannot
        // be read stays as it is, and a new file is created only after DeleteOutdatedDbFile
        // returns true. Only a failed creation ends Initialize here.
        if (DBVerHelper::GetDbFileVersion(kDbFileGlobal, version) &&
            DBVerHelper::DeleteOutdatedDbFile(kDbFileGlobal, kDbOutdatedVersion) &&
            !DBVerHelper::CreateDbFile(kDbFileGlobal)) {
            IMLog(1, kLog, "Create global.db fail!");
            return false;
        }
    } else if (!DBVerHelper::CreateDbFile(kDbFileGlobal)) {
        IMLog(1, kLog, "Create global.db fail!");
        return false;
    }
    // SQLite gives the journal the database file's mode.
    MakeDbFilePrivate(kDbFileGlobal);

    // Both handles are asked for before any database opens. The account one belongs to the info
    // database, whose file opens later, in SetLoginUin.
    GetAppDataTableHandle(kAppDataGlobal);
    GetAppDataTableHandle(kAppDataAccount);
    IMLog(2, kLog, "Ready Open golbalDB");
    if (!m_agent.OpenGlobalDb()) {
        IMLog(1, kLog, "open golbal db fail,path_golbal[%s]", base.c_str());
        return false;
    }
    IMLog(2, kLog, "Open golbalDB Success!");
    // The login list lives in the global database, so saved sign-ins can be read before any
    // account is open.
    m_remember.Load(&m_agent, GetAppDataTableHandle(kAppDataLoginList));

    IMLog(2, kLog, "Ready Create image/pic/head floder!");
    tag_st_str audio;
    ConcatStStr(base, "/Audio", audio);
    tag_st_str image, pic, head;
    JoinPath(base, "/image", image);
    JoinPath(image, "/pic", pic);
    JoinPath(image, "/head", head);
    MakeEngineDir(audio);
    // The image folder comes before pic and head, which lie inside it.
    MakeEngineDir(image);
    MakeEngineDir(pic);
    MakeEngineDir(head);
    IMLog(2, kLog, "Create image/pic/head floder Success!");
    IMLog(2, kLog, "Initialize success,path_golbal[%s]", base.c_str());
    return true;
}

// Relies on the login uin text being set already, because the file paths follow from it. Without a
// path for the info database nothing is changed, the message file included.
void CInfoCenter::MakeAccountFilesPrivate() {
    std::string info;
    if (!DbFilePathUTF8(kDbFileInfo, info)) return;
    // The account folder is whatever precedes the last slash: "/data/123/a.db" gives "/data/123".
    const size_t slash = info.rfind('/');
    if (slash != std::string::npos) MakePrivate(info.substr(0, slash).c_str(), kPrivateDirMode);
    MakePrivate(info.c_str(), kPrivateFileMode);
    MakeDbFilePrivate(kDbFileMsg);
}

// Switches accounts; uin 0 only signs out, and the current uin is a quick success. Unsaved changes
// to users, groups and sessions are dropped by Free, so the caller runs Save first; only gathered
// messages are committed here. When opening or loading fails, the login uin is 0 again and the
// account's databases are closed. Core thread only, as CommitMsgs demands it.
bool CInfoCenter::SetLoginUin(const tag_st_buf& msgKey, uint64_t uin) {
    const uint64_t old = GetLoginUin();
    if (uin == old) return true;
    if (old != 0) IMLog(3, kLog, "SetLoginUin, olduin[%llu] != 0,need to call save()&free() first ???? ",
                        (unsigned long long)old);
    IMLog(2, kLog, "SetLoginUin, switch LoginUin[%llu]->[%llu]", (unsigned long long)old, (unsigned long long)uin);
    // The old account's stored messages reach its disk before its files close.
    CommitMsgs();
    // Also sets the login uin to 0, so until the new one is stored below GetLoginUin reports no
    // account.
    Free();
    // The old account's databases close with it, so nothing of it is written over.
    m_agent.OpenUserDbs(nullptr, 0, kNoAccountUin);
    if (uin == 0) return true;

    // The account's files lie in the folder named after this uin.
    tag_st_str text;
    UinToStr(uin, text);
    SetLoginUinStr(text.c_str());
    MakeAccountFilesPrivate();

    // Stored before the open and the load, so that code reached from Load already sees the new
    // account; both failure paths take it back to 0.
    m_u64LoginUin.store(uin);
    // Every table of the account is known before its files open, so that new
    // files get all their tables in one transaction each.
    CInfoUser::GetUserTableHandle(&m_agent);
    CInfoUser::GetUserListTableHandle(&m_agent);
    CInfoGroup::GetGroupTableHandle(&m_agent);
    CInfoGroup::GetGroupMemTableHandle(&m_agent);
    CInfoSession::GetTableHandle(&m_agent);
    GetAppDataTableHandle(kDbFileInfo);
    if (g_bMsgDbEnabled) m_pMsg->GetTableHandle(&m_agent);
    if (!m_agent.OpenUserDbs(msgKey.pData, int(msgKey.dwLen), uin)) {
        IMLog(1, kLog, "SetLoginUin, open user db fail uUin[%llu]", (unsigned long long)uin);
        // Nothing is loaded yet, so clearing the uin is enough here; after a failed Load the
        // stores need the full Free.
        m_u64LoginUin.store(0);
        m_agent.OpenUserDbs(nullptr, 0, kNoAccountUin);
        return false;
    }
    if (!Load()) {
        IMLog(1, kLog, "SetLoginUin, load fail uUin[%llu]", (unsigned long long)uin);
        Free();
        m_agent.OpenUserDbs(nullptr, 0, kNoAccountUin);
        return false;
    }
    // A watcher may add or forget watches while it runs.
    const std::vector<tagOpenWatch> watches = m_openWatches;
    for (const tagOpenWatch& w : watches) w.fn();
    return true;
}

// Each store is loaded even when an earlier one failed, because the call stands to the left of "&&
// ok". OnLoadComplete is sent whatever the result, while the watches of WhenAccountOpened run only
// after success.
bool CInfoCenter::Load() {
    IMLog(2, kLog, "Load uUin[%llu]", (unsigned long long)GetLoginUin());
    bool ok = m_user.Load(&m_agent);
    ok = m_pMsg->Load(&m_agent) && ok;
    ok = m_group.Load(&m_agent) && ok;
    ok = m_session.Load(&m_agent) && ok;
    if (m_pNotify) {
        IMLog(2, kLog, "Load to notify UI OnLoadComplete");
        m_pNotify->OnLoadComplete();
    }
    return ok;
}

// Empties memory only: it saves nothing, leaves the databases open and does not end a message
// transaction, so SetLoginUin commits before it and closes the files after it. The uin is cleared
// last.
void CInfoCenter::Free() {
    IMLog(2, kLog, "Free uUin[%llu]-->[0]", (unsigned long long)GetLoginUin());
    m_user.Free();
    m_pMsg->Free();
    m_group.Free();
    m_session.Free();
    m_u64LoginUin.store(0);
}

// Refuses without an account. As in Load, a failing step does not stop the later ones; the result
// is true only when the commit and all three saves succeeded.
bool CInfoCenter::Save() {
    const uint64_t uin = GetLoginUin();
    if (uin == 0) {
        IMLog(1, kLog, "Save...., no account loaded");
        return false;
    }
    IMLog(2, kLog, "Save.... uUin[%llu] begin", (unsigned long long)uin);
    ClearUnReferenceUserInfo();
    // The messages of the pass need not wait for the next one.
    bool ok = CommitMsgs();
    ok = m_user.Save(&m_agent) && ok;
    ok = m_group.Save(&m_agent) && ok;
    ok = m_session.Save(&m_agent) && ok;
    IMLog(2, kLog, "Save.... uUin[%llu] end", (unsigned long long)uin);
    if (!ok) IMLog(1, kLog, "Save.... uUin[%llu] fail", (unsigned long long)uin);
    return ok;
}

void CInfoCenter::ClearUnReferenceUserInfo() {
    IM_CORE_THREAD_ONLY();
    // Gathered first: the user store's write lock is then held for the whole
    // walk without taking any other lock.
    std::set<uint64_t> keep;
    // The set takes in the account itself, the three user lists and the members of all groups; a
    // uin found in several of them is held once.
    keep.insert(GetLoginUin());
    for (EUserListKind kind : {kUserListBuddy, kUserListStranger, kUserListBlack}) {
        std::vector<uint64_t> uins;
        m_user.GetList(kind, uins);
        keep.insert(uins.begin(), uins.end());
    }
    m_group.GetAllMemberUins(keep);
    const std::vector<uint64_t> erased = m_user.EraseUsersIf([&keep](uint64_t uin) { return keep.count(uin) != 0; });
    for (uint64_t uin : erased)
        IMLog(2, kLog, "ClearUnReferenceUserInfo delete Uin[%llu]", (unsigned long long)uin);
}

// The pointer is stored here for OnLoadComplete and passed to the user store, so it must stay
// valid until another is set. Null is allowed here: Load tests for it.
void CInfoCenter::SetNotify(IInfoNotify* notify) {
    m_pNotify = notify;
    m_user.SetNotify(notify);
}

// ---- messages ----

bool CInfoCenter::AddMsg(ZRMSG::tagMsgPacket* packet) {
    IM_CORE_THREAD_ONLY();
    // The group record is looked up for kind 1 only; for other kinds the message store gets a null
    // group.
    if (!packet) return false;
    // Group messages are kept when the group's record says so (core thread: no lock).
    const tag_group_info* group = packet->dwKind == 1 ? m_group.FindGroupInfo(packet->uReceiverUin) : nullptr;
    if (g_bMsgDbEnabled && GetLoginUin() != 0) OpenMsgTxn();
    // Runs even when no shared transaction could be opened; the message is then added outside one.
    const bool ok = m_pMsg->AddMsg(packet, &m_agent, group);
    // Without a commit to come the message is committed on its own.
    if (m_bMsgTxn && !m_bCommitPosted) return CommitMsgs() && ok;
    return ok;
}

// Does nothing while a transaction is open, so a run of messages shares the first one's start
// tick, from which the gathering time is measured.
void CInfoCenter::OpenMsgTxn() {
    if (m_bMsgTxn) return;
    tagTABLE_INFO* h = m_pMsg->GetTableHandle(&m_agent);
    if (!h || !m_agent.BeginTransaction(h)) return;
    m_bMsgTxn = true;
    m_dwMsgTxnTick = os::GetTickCount();
    // A callback may still be waiting from an earlier transaction that Save already committed; it
    // then serves this one. When the post fails the flag stays false, and AddMsg commits at once.
    if (!m_bCommitPosted) m_bCommitPosted = PostMsgCommit();
}

bool CInfoCenter::PostMsgCommit() {
    // A pass handles only the posts waiting when it began, so this one runs
    // on the next pass: after every packet this pass reads, before any answer
    // to what it sends. While the transaction is younger than the last commit
    // took, it is posted again: what comes meanwhile (a packet a pass) joins
    // the transaction, and one slow sync serves them all.
    static struct CCommitProc : CMsgProc {
        // Posting again leaves m_bCommitPosted true. If that post fails, the condition is false
        // and the commit happens now, so the transaction is not left without one. Should Save have
        // committed in the meantime, CommitMsgs finds nothing to do.
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {
            CInfoCenter* c = GetInfoCenter();
            if (c->m_bMsgTxn && os::GetTickCount() - c->m_dwMsgTxnTick < c->m_dwGatherMs && c->PostMsgCommit()) return;
            c->m_bCommitPosted = false;
            c->CommitMsgs();
        }
    } proc;
    return cmsg_post(0, 0, 0, &proc);
}

// Ends the shared transaction, if there is one, and reports the result to everyone who waited for
// it. With none open it returns true.
bool CInfoCenter::CommitMsgs() {
    IM_CORE_THREAD_ONLY();
    bool ok = true;
    if (m_bMsgTxn) {
        // Cleared before the commit is tried, so a failed commit is not repeated and the next
        // message opens a new transaction.
        m_bMsgTxn = false;
        tagTABLE_INFO* h = m_pMsg->GetTableHandle(&m_agent);
        const uint32_t start = os::GetTickCount();
        ok = h && m_agent.CommitTransaction(h);
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32.
        const uint32_t took = os::GetTickCount() - start;
        // The next transactions may gather for twice as long as this commit took, up to the limit:
        // 40 ms gives 80, if kMaxMsgGatherMs is not smaller. Fast disks thus commit almost at once
        // and slow ones sync less often.
        m_dwGatherMs = 2 * took < kMaxMsgGatherMs ? 2 * took : kMaxMsgGatherMs;
        if (!ok) IMLog(1, kLog, "CommitMsgs fail: the messages of the pass are not stored");
    }
    std::vector<tagCommitWait> waits;
    // Swapped out before the calls, so a callback may register a new wait without disturbing this
    // loop.
    waits.swap(m_commitWaits);
    for (tagCommitWait& w : waits) w.fn(ok);
    return ok;
}

// False means no transaction is open or fn is empty: fn is not kept and will not be called, so the
// caller has to go on by itself. After true, fn gets the commit's result, which may be false.
bool CInfoCenter::WhenMsgsCommitted(const void* owner, std::function<void(bool)> fn) {
    if (!m_bMsgTxn || !fn) return false;
    m_commitWaits.push_back({owner, std::move(fn)});
    return true;
}

void CInfoCenter::ForgetMsgCommitWaits(const void* owner) {
    // The index moves on only when nothing was erased, since erasing shifts the next entry into
    // place i; two neighbouring entries of one owner are both removed this way.
    for (size_t i = 0; i < m_commitWaits.size();) {
        if (m_commitWaits[i].owner == owner)
            m_commitWaits.erase(m_commitWaits.begin() + ptrdiff_t(i));
        else
            ++i;
    }
}

// True as well when message storing is switched off, as there is then nothing that could fail to
// be stored. IsMsgStored answers false in that case.
bool CInfoCenter::CanStoreMsgs() const {
    return !g_bMsgDbEnabled || (GetLoginUin() != 0 && m_agent.GetConnection(kDbFileMsg) != nullptr);
}

bool CInfoCenter::IsMsgStored(ZRMSG::tagMsgPacket* packet) {
    IM_CORE_THREAD_ONLY();
    if (!packet || !g_bMsgDbEnabled || GetLoginUin() == 0 || !m_agent.GetConnection(kDbFileMsg)) return false;
    return m_pMsg->IsStored(packet, &m_agent);
}

// The watch stays until it is forgotten and runs at each successful opening of an account; one
// that is already open does not trigger it. The owner is only compared, not used as an object.
void CInfoCenter::WhenAccountOpened(const void* owner, std::function<void()> fn) {
    if (fn) m_openWatches.push_back({owner, std::move(fn)});
}

void CInfoCenter::ForgetAccountOpened(const void* owner) {
    for (size_t i = 0; i < m_openWatches.size();) {
        if (m_openWatches[i].owner == owner)
            m_openWatches.erase(m_openWatches.begin() + ptrdiff_t(i));
        else
            ++i;
    }
}

bool CInfoCenter::QueryRecentMsg(uint64_t uin, std::vector<ZRMSG::tagMsgPacket*>& out) {
    return m_pMsg->QueryRecentMsg(uin, out);
}

bool CInfoCenter::QueryHistoryMsg(const char* sql, const std::vector<tagMsgQueryValue>& values,
                                  std::vector<ZRMSG::tagMsgPacket*>& out) {
    IM_CORE_THREAD_ONLY();
    return m_pMsg->QueryHistoryMsg(sql, values, &m_agent, out);
}

bool CInfoCenter::QueryHistoryMsgCount(const char* sql, const std::vector<tagMsgQueryValue>& values,
                                       uint32_t& count) {
    IM_CORE_THREAD_ONLY();
    return m_pMsg->QueryHistoryMsgCount(sql, values, &m_agent, count);
}

bool CInfoCenter::DeleteHistoryMsg(uint64_t contact, uint64_t msgId) {
    return m_pMsg->DeleteHistoryMsg(contact, msgId, &m_agent);
}

// ---- paths ----

void CInfoCenter::GetGlobalPath(tag_st_str& out) {
    if (!GetGlobalPathStr(out)) out.Clear();
}

// The name is checked before it is copied, so out is not assigned from a refused one.
bool CInfoCenter::SafeFileName(const char* name, uint32_t len, tag_st_str& out) {
    return IsSafeFileName(name, len) && out.Assign(name, int(len));
}

bool CInfoCenter::GetPicPath(const char* name, uint32_t len, tag_st_str& out) {
    tag_st_str plain, converted;
    // An empty or null name is turned down without a log line, and the log does not show the
    // refused name.
    if (!SafeFileName(name, len, plain) || !GuidNameToBase48Name(plain, converted)) {
        if (name && len) IMLog(1, kLog, "GetPicPath, refused name");
        return false;
    }
    tag_st_str checked;
    // The converted name is what ends up in the path, so it has to pass the same check as the name
    // it came from.
    if (!SafeFileName(converted.c_str(), converted.dwLen, checked)) return false;
    tag_st_str base, folder;
    GetGlobalPath(base);
    // With the base "/data" and the name "x.png" this gives "/data/image/pic/x.png", inside the
    // folder Initialize made.
    return ConcatStStr(base, "/image/pic/", folder) && ConcatStStr(folder, checked, out);
}

bool CInfoCenter::GetHeadPath(const char* name, uint32_t len, tag_st_str& out) {
    tag_st_str checked;
    if (!SafeFileName(name, len, checked)) {
        if (name && len) IMLog(1, kLog, "GetHeadPath, refused name");
        return false;
    }
    tag_st_str base, folder;
    GetGlobalPath(base);
    return ConcatStStr(base, "/image/head/", folder) && ConcatStStr(folder, checked, out);
}

// ---- application data ----

tagTABLE_INFO* CInfoCenter::GetAppDataTableHandle(int type) {
    // Only the account type goes to the info database; every other value, the login list included,
    // falls to the global one. Unknown types are turned away later, in LoadAppData and
    // SaveAppData.
    const int db = type == kAppDataAccount ? kDbFileInfo : kDbFileGlobal;
    tagTABLE_INFO* h = m_agent.GetTableHandle(db, kTableGAppData);
    // The handle is created on first use and found again afterwards.
    return h ? h : m_agent.CreateTableHandle(kGAppDataColumns, kTableGAppData, db, 0, nullptr);
}

bool CInfoCenter::LoadAppData(tag_st_buf& out, int type) {
    tagTABLE_INFO* h = GetAppDataTableHandle(type);
    if (!h) {
        IMLog(1, kLog, "LoadAppData GetAppDataTableHandle Fail eType[%d]", type);
        return false;
    }
    int64_t id;
    // Global and account data can both use ID 1 because they lie in different databases; the login
    // list shares the global database and so needs ID 2. SaveAppData must use the same numbers.
    switch (type) {
        case kAppDataGlobal:
        case kAppDataAccount: id = 1; break;
        case kAppDataLoginList: id = 2; break;
        default: IMLog(1, kLog, "LoadAppData unkown eType[%d]", type); return false;
    }
    const DbBindValue v = DbBindValue::Int(id);
    if (!m_agent.Query(h, "select * from `gappdata` where ID=?;", &v, 1)) {
        IMLog(1, kLog, "LoadAppData Query eType[%d] fail", type);
        return false;
    }
    tag_db_id_data row;
    if (!m_agent.FetchRow(h, &row)) {
        IMLog(1, kLog, "LoadAppData Fetch eType[%d] fail", type);
        return false;
    }
    // The only place that touches out, so after any failure the caller's buffer is unchanged.
    MoveStBuf(out, row.bufData);
    return true;
}

bool CInfoCenter::SaveAppData(const tag_st_buf& data, int type) {
    tagTABLE_INFO* h = GetAppDataTableHandle(type);
    if (!h) {
        IMLog(1, kLog, "SaveAppData GetAppDataTableHandle Fail eType[%d]", type);
        return false;
    }
    tag_db_id_data row;
    switch (type) {
        case kAppDataGlobal:
        case kAppDataAccount: row.dwID = 1; break;
        case kAppDataLoginList: row.dwID = 2; break;
        default: IMLog(1, kLog, "SaveAppData unkown eType[%d]", type); return false;
    }
    // The whole blob is replaced under its ID; nothing is merged with what was stored before.
    row.bufData = data;
    if (m_agent.InsertOrReplace(h, &row)) {
        IMLog(2, kLog, "SaveAppData insert or replace success eType[%d]", type);
        return true;
    }
    IMLog(1, kLog, "SaveAppData insert or replace Fail eType[%d]", type);
    return false;
}

// ---- queries ----

tag_user_info* CInfoCenter::GetUserInfo(uint64_t uin) {
    // Null when the store has no record to give, so callers must test the result.
    tag_user_info* rec = nullptr;
    return m_user.QueryUserInfo(uin, &rec) ? rec : nullptr;
}

bool CInfoCenter::GetRecentList(int type, std::vector<uint64_t>& out) {
    // Cleared first, so a failed query leaves an empty list rather than the caller's old entries.
    out.clear();
    std::vector<tag_recent_contact> entries;
    if (!m_user.GetRecentContacts(type, entries)) return false;
    for (const tag_recent_contact& e : entries) out.push_back(e.dwUin);
    return true;
}

// True with time 0 can mean that the contact is not listed. Without the width test a uin such as
// 0x100000001 would be cut to 1 by the cast and get another contact's time.
bool CInfoCenter::GetRecentContactTime(int type, uint64_t uin, uint32_t& time) {
    time = 0;
    // The recent lists are keyed by 32-bit uins; a wider one is in none of them.
    if (uin > 0xFFFFFFFFu) return type >= kRecentBuddy && type <= kRecentOther;
    return m_user.GetRecentContactTime(type, uint32_t(uin), time);
}

bool CInfoCenter::GetGroupList(std::vector<uint64_t>& out) {
    m_group.GetGroupList(out);
    return true;
}

tag_group_info* CInfoCenter::GetGroupInfo(uint64_t groupUin) {
    tag_group_info* rec = nullptr;
    return m_group.QueryGroupInfo(groupUin, &rec) ? rec : nullptr;
}

tag_group_mem_info* CInfoCenter::GetGroupMemInfo(uint64_t groupUin, uint64_t memberUin) {
    tag_group_mem_info* rec = nullptr;
    return m_group.QueryGroupMemInfo(groupUin, memberUin, &rec) ? rec : nullptr;
}

// ---- saved sign-ins ----

void CInfoCenter::QueryLoginInfo(const tag_st_stru16& account, pt_ar<tag_st_login_info>& out) {
    IM_CORE_THREAD_ONLY();
    m_remember.QueryLoginInfo(account, out);
}

bool CInfoCenter::SaveLoginData(const std::vector<tag_login_save_info*>& list) {
    IM_CORE_THREAD_ONLY();
    // The login uin goes along as it is at this moment, 0 when no account is open.
    return m_remember.SaveLoginData(list, GetLoginUin());
}

bool CInfoCenter::GetEnDataByAccount(const tag_st_stru16& account, tag_st_buf& out) {
    IM_CORE_THREAD_ONLY();
    return m_remember.GetEnDataByAccount(account, out);
}

bool CInfoCenter::GetUinByAccount(const tag_st_stru16& account, uint64_t& uin) {
    IM_CORE_THREAD_ONLY();
    return m_remember.GetUinByAccount(account, uin);
}

bool CInfoCenter::LoadGuid(uint64_t uin, tag_st_buf& out) {
    IM_CORE_THREAD_ONLY();
    // The agent reads the folder of the login uin text: it must be this uin's.
    tag_st_str text;
    UinToStr(uin, text);
    const char* current = GetLoginUinStr();
    if (uin == 0 || !current || std::string(current) != text.c_str()) {
        IMLog(1, kLog, "LoadGuid, uUin[%llu] is not the login uin", (unsigned long long)uin);
        return false;
    }
    return m_agent.LoadGuid(out);
}

// ---- the engine's info centre ----

CInfoCenter* GetInfoCenter() {
    // Created on first use and not deleted, so its destructor does not run at exit, and code that
    // still runs then can go on using the pointer.
    static CInfoCenter* center = new CInfoCenter();
    return center;
}

// 0 while no account is open, which includes the early part of an account switch.
uint64_t GetSelfUin() { return GetInfoCenter()->GetLoginUin(); }
