/*
 * Takes the shell's requests on whatever thread they arrive and does their work on the core
 * thread, while the immediate queries are answered on the calling thread. Off the core thread a
 * request is packed into a record and queued by Post or Call; the record calls the request again
 * on the core thread, where a Run method hands it to one of the replaceable parts in m_parts.
 * Outcomes reach the shell through the IIMNotify object, so many Run methods return true even
 * after a refusal. Initialize has to succeed first, since it sees to the core thread and the
 * store.
 */
#include "engine/api/imengine.h"

#include "engine/api/addbuddyparts.h"
#include "engine/api/contactsparts.h"
#include "engine/api/groupparts.h"
#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/datareport.h"
#include "engine/contacts/recentcomm.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/components.h"
#include "engine/core/identity.h"
#include "engine/core/imcore.h"
#include "engine/core/imnotify.h"
#include "engine/peer/handshake.h"
#include "engine/peer/longcnn.h"
#include "engine/peer/mlcbridge.h"
#include "engine/signin/extcmd.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/msghistory.h"
#include "engine/storage/sessionstores.h"
#include "engine/transfer/customhead.h"
#include "engine/transfer/offlinefile.h"
#include "engine/transfer/onlinepic.h"

namespace {

constexpr const char* kModule = "IMEngine";
// A fixed text for the sign-in log lines; it does not change by itself when the program is
// rebuilt.
constexpr const char* kBuildTime = "11:49:48";

// ---- the engine's own components behind the faces ----

class CSignInPart : public IIMEngineSignIn {
public:
    bool Login(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType, uint16_t wStatus,
               uint8_t cFlag) override {
        return GetLogin()->Login(account, password, ePwdType, wStatus, cFlag);
    }
    bool SigLogin(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType, uint16_t wStatus,
                  uint8_t cFlag, const tag_st_buf& signature) override {
        return GetLogin()->SigLogin(account, password, ePwdType, wStatus, cFlag, signature);
    }
    // The face's ReLogin is the login component's AutoLogin, so no account or password is passed
    // on.
    bool ReLogin() override { return GetLogin()->AutoLogin(); }
    bool ChangeStatus(uint16_t wStatus) override { return GetLogin()->ChangeStatus(wStatus); }
    bool ReportCamraStatus(uint32_t dwCamera) override { return GetLogin()->ReportCamraStatus(dwCamera); }
    bool SwtichToBackground() override { return GetLogin()->SwtichToBackground(); }
    bool SwitchToForeground() override { return GetLogin()->SwitchToForeground(); }
    bool SaveLoginInfo(const LoginInfoList& list) override { return GetLogin()->SaveLoginInfo(list); }
};

// Passes the info centre's events on to the engine's notify object.
class CInfoNotifyRelay : public IInfoNotify {
public:
    void OnLoadComplete() override {
        // The notify object is looked up at each event, not kept, so a later SetIMNotify takes
        // effect at once and an event with no receiver is dropped.
        if (IIMNotify* n = GetIMNotify()) n->OnLoadComplete();
    }
    void OnStrangerListChange(uint64_t addedUin, uint64_t removedUin) override {
        if (IIMNotify* n = GetIMNotify()) n->OnStrangerListChange(addedUin, removedUin);
    }
};

// The default store: it passes the calls on to the info centre and keeps nothing itself. Records
// from GetUserInfo, GetGroupInfo and GetGroupMemInfo are the stored ones, which the caller has to
// let go with UnlockRelease, as HandOutCopy does.
class CStorePart : public IIMEngineStore {
public:
    bool Initialize(const char* utf8Folder) override {
        // Static because the info centre is given its address and may use it long after this call,
        // even once this part has been deleted. It is set before Initialize so that events raised
        // while the store loads already find their way to the notify object.
        static CInfoNotifyRelay relay;
        GetInfoCenter()->SetNotify(&relay);
        return GetInfoCenter()->Initialize(utf8Folder);
    }
    bool LoadAppData(tag_st_buf& data, int nType) override { return GetInfoCenter()->LoadAppData(data, nType); }
    bool SaveAppData(const tag_st_buf& data, int nType) override {
        return GetInfoCenter()->SaveAppData(data, nType);
    }
    bool Save() override { return GetInfoCenter()->Save(); }
    void Free() override { GetInfoCenter()->Free(); }
    void QueryLoginInfo(const tag_st_stru16& account, pt_ar<tag_st_login_info>& list) override {
        GetInfoCenter()->QueryLoginInfo(account, list);
    }
    bool QueryRecentMsg(uint64_t uUin, MsgPacketPtrList& list) override {
        return GetInfoCenter()->QueryRecentMsg(uUin, list);
    }
    bool QueryHistoryMsg(const char* query, const MsgQueryValueList& values, MsgPacketPtrList& list) override {
        return GetInfoCenter()->QueryHistoryMsg(query, values, list);
    }
    bool QueryHistoryMsgCount(const char* query, const MsgQueryValueList& values, uint32_t& dwCount) override {
        return GetInfoCenter()->QueryHistoryMsgCount(query, values, dwCount);
    }
    bool DeleteHistoryMsg(uint64_t uContact, uint64_t uMsgId) override {
        return GetInfoCenter()->DeleteHistoryMsg(uContact, uMsgId);
    }
    tag_user_info* GetUserInfo(uint64_t uUin) override { return GetInfoCenter()->GetUserInfo(uUin); }
    tag_group_info* GetGroupInfo(uint64_t uGroup) override { return GetInfoCenter()->GetGroupInfo(uGroup); }
    tag_group_mem_info* GetGroupMemInfo(uint64_t uGroup, uint64_t uMember) override {
        return GetInfoCenter()->GetGroupMemInfo(uGroup, uMember);
    }
    void GetBuddyList(UinList& list) override { GetInfoCenter()->GetBuddyList(list); }
    void GetStrangerList(UinList& list) override { GetInfoCenter()->GetStrangerList(list); }
    void GetBlackList(UinList& list) override { GetInfoCenter()->GetBlackList(list); }
    bool GetRecentList(int nType, UinList& list) override { return GetInfoCenter()->GetRecentList(nType, list); }
    bool GetRecentContactTime(int nType, uint64_t uUin, uint32_t& dwTime) override {
        return GetInfoCenter()->GetRecentContactTime(nType, uUin, dwTime);
    }
    void GetTeamList(TeamPtrList& list) override {
        tag_listuserteam* teams = nullptr;
        // With no teams to hand out, the list stays as the caller passed it.
        if (!GetInfoCenter()->GetTeamList(&teams) || !teams) return;
        for (tag_user_team_info* team : teams->vTeams) {
            // Each team gets a reference and a read lock of its own before the holder is let go
            // below. Without them the pointers in the list could outlive the teams, so whoever
            // takes the list has to give these holds back.
            team->AddRefRdLock();
            list.push_back(team);
        }
        // Ends the hold on the team collection that came with GetTeamList; it has to come after
        // the loop, which walks the collection's own vector.
        teams->UnlockRelease();
    }
    bool GetGroupList(UinList& list) override { return GetInfoCenter()->GetGroupList(list); }
};

class CRawCmdPart : public IIMEngineRawCmd {
public:
    bool SendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply) override {
        return GetExtCmdHelper()->SendCSCmd(wCmd, dwCallerValue, body, bNoReply);
    }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        return GetExtCmdHelper()->GetCachedTicket(out, dwType);
    }
};

// Hands the end of a signature update to the engine object.
class CSignatureRelay : public CUpdateSignatureSink {
public:
    void OnUpdateSignature(bool bSuccess) override { GetIMEngine()->OnUpdateSignature(bSuccess); }
};

// One face over three components: the self information engine, the recent contacts manager and the
// data report.
class CSelfInfoPart : public IIMEngineSelfInfo {
public:
    bool SetLongNickname(const tag_st_stru16& text) override { return GetSelfInfoEngine()->SetLongNickname(text); }
    // The outcome travels from m_relay to CIMEngine::OnUpdateSignature and from there to the
    // notify object. The bool returned here speaks just for the start of the update.
    bool UpdateSignature() override { return GetSelfInfoEngine()->UpdateSignature(&m_relay); }
    bool GetMyYloCenterUrl() override { return GetSelfInfoEngine()->GetMyYloCenterUrl(true); }
    // Any non-zero value counts as on, so 2 turns roaming on just as 1 does.
    bool SetRecentRoma(uint8_t cRoam) override { return GetRecentCommMgr()->SetRecentRoma(cRoam != 0); }
    bool DeleteRecent(uint32_t dwKind, uint32_t dwUin) override {
        // The two arguments change places here: the face takes the kind first, the manager the uin
        // first. Both are uint32_t, so the compiler would not notice a mix-up.
        return GetRecentCommMgr()->DeleteRecent(dwUin, dwKind);
    }
    bool ClearRecent() override { return GetRecentCommMgr()->ClearRecent(); }
    bool OnTimeReport(const tag_st_buf& report, uint32_t dwMode) override {
        return GetDataReport()->OnTimeReport(report, dwMode);
    }
    bool RealtimeReport(uint32_t dwType, const tag_st_buf& report) override {
        return GetDataReport()->RealtimeReport(dwType, report);
    }

private:
    // A member and not a local, because the update may end after UpdateSignature has returned; the
    // part has to live until then.
    CSignatureRelay m_relay;
};

class CCustomHeadPart : public IIMEngineCustomHead {
public:
    bool UploadCustomHead(tag_st_customhead_file* pFile) override {
        return GetCustomHeadUploadMgr()->UploadCustomHead(pFile);
    }
};

// Copy of a stored record, read under the record's lock for the copy only;
// the caller's out pointer is left as it was when nothing is stored.
template <class T>
void HandOutCopy(T* stored, T** ppOut) {
    if (!stored) return;
    T* copy;
    {
        CRWLockGuard r(stored->GetLock(), true);
        // The inner block ends the guard before the record is released. The release may drop the
        // last reference, and a guard still alive after that would unlock a lock that no longer
        // exists.
        copy = stored->Clone();
    }
    stored->UnlockRelease();
    if (ppOut) {
        *ppOut = copy;
    } else {
        // Nobody is there to take the copy, so it is released at once instead of leaking.
        copy->UnlockRelease();
    }
}

// The empty text for failure events raised on this side, where there is no message from the server
// to show.
tag_st_stru16 NoText() { return tag_st_stru16(); }

}  // namespace

// ---- set-up ----

CIMEngine::CIMEngine() {
    // The parts are made here without being started; the store is opened and the contact, group
    // and add-buddy components are started in Initialize, so that SetParts can still put others in
    // place before that.
    m_ownParts.pSignIn = new CSignInPart;
    m_ownParts.pStore = new CStorePart;
    m_ownParts.pRawCmd = new CRawCmdPart;
    m_ownParts.pCustomHead = new CCustomHeadPart;
    m_ownParts.pSelfInfo = new CSelfInfoPart;
    m_ownParts.pBuddies = NewBuddiesPart();
    m_ownParts.pAddBuddy = NewAddBuddyPart();
    m_ownParts.pGroups = NewGroupsPart();
    // From here on requests go through m_parts, while m_ownParts remembers what this object has to
    // delete and what SetParts falls back to.
    m_parts = m_ownParts;
}

// Deletes the parts made in the constructor even if others have replaced them. Parts given to
// SetParts stay with their owner, who has to keep them alive as long as requests can reach them.
CIMEngine::~CIMEngine() {
    delete m_ownParts.pSignIn;
    delete m_ownParts.pStore;
    delete m_ownParts.pRawCmd;
    delete m_ownParts.pCustomHead;
    delete m_ownParts.pSelfInfo;
    delete m_ownParts.pBuddies;
    delete m_ownParts.pAddBuddy;
    delete m_ownParts.pGroups;
}

// A null entry selects the engine's own part, so a caller fills in just the parts it replaces, and
// an all-null set brings the defaults back. Requests read m_parts without a lock, on the core
// thread and on calling threads, so the parts belong in place before requests start. A store set
// after Initialize has not been initialized by it.
void CIMEngine::SetParts(const tag_engine_parts& parts) {
    m_parts.pSignIn = parts.pSignIn ? parts.pSignIn : m_ownParts.pSignIn;
    m_parts.pStore = parts.pStore ? parts.pStore : m_ownParts.pStore;
    m_parts.pRawCmd = parts.pRawCmd ? parts.pRawCmd : m_ownParts.pRawCmd;
    m_parts.pCustomHead = parts.pCustomHead ? parts.pCustomHead : m_ownParts.pCustomHead;
    m_parts.pSelfInfo = parts.pSelfInfo ? parts.pSelfInfo : m_ownParts.pSelfInfo;
    m_parts.pBuddies = parts.pBuddies ? parts.pBuddies : m_ownParts.pBuddies;
    m_parts.pAddBuddy = parts.pAddBuddy ? parts.pAddBuddy : m_ownParts.pAddBuddy;
    m_parts.pGroups = parts.pGroups ? parts.pGroups : m_ownParts.pGroups;
}

CIMEngine* GetIMEngine() {
    // Made at the first call, and by one thread only even if several arrive together. It is not
    // deleted here, so no static destructor takes the engine away at exit while other threads or
    // registered sinks still refer to it.
    static CIMEngine* engine = new CWeakFinal<CIMEngine>;
    return engine;
}

// Queues a request and returns without waiting: true means that the queue took it, not that the
// work succeeded.
template <class Rec, class... A>
bool CIMEngine::Post(const char* pszName, A&&... a) {
    auto* rec = new Rec(pszName, static_cast<IIMEngine*>(this), std::forward<A>(a)...);
    // Clearing the flag and queueing the record have to be one step. If a Save slipped in between,
    // it would queue itself ahead of this record and set the flag again; the next Save would then
    // count as covered although this record's change comes after the queued one.
    std::lock_guard<std::mutex> g(m_saveLock);
    // A save waiting ahead of this request would not cover its change.
    m_bSaveWaiting = false;
    if (!ac_post_core(rec, GetSafeProc())) {
        IMLog(1, kModule, "%s: the core queue refused the request", pszName);
        return false;
    }
    return true;
}

// Waits until the core thread has run the record and returns the request's own result. Because the
// caller stands still meanwhile, a record may carry references to the caller's variables, which is
// how out parameters get filled.
template <class Rec, class... A>
bool CIMEngine::Call(const char* pszName, A&&... a) {
    auto* rec = new Rec(pszName, static_cast<IIMEngine*>(this), std::forward<A>(a)...);
    return ac_call_sync(rec, GetSafeProc()) != 0;
}

// ---- requests: the hand-over to the core thread (requests.def) ----
// Off the core thread the record is posted ("async") or posted and waited for
// ("sync"); on the core thread (where the record runs the request again) the
// request's work, CIMEngine::RunName, runs.
#define IMENGINE_ARGS_AFTER(...) __VA_OPT__(, ) __VA_ARGS__
// Name is used three times: as the method, as the record type tag_ac_Name and as the Run method,
// so a spelling has to match in all of them. The args come with their brackets: (a, b) makes
// IMENGINE_ARGS_AFTER add ", a, b" after the name, while () adds nothing and so leaves no stray
// comma.
#define IMENGINE_HANDOVER(how, ret, Name, params, args)                                 \
    ret CIMEngine::Name params {                                                      \
        if (!IsOnCoreThread()) return how<tag_ac_##Name>(#Name IMENGINE_ARGS_AFTER args); \
        return Run##Name args;                                                        \
    }
#define IMENGINE_HANDOVER_async(ret, Name, params, args) IMENGINE_HANDOVER(Post, ret, Name, params, args)
#define IMENGINE_HANDOVER_sync(ret, Name, params, args) IMENGINE_HANDOVER(Call, ret, Name, params, args)
// The four kinds from here on expand to nothing, so their requests need bodies written by hand.
// Save, GetSignature and UpdateSignature, for instance, make their own thread check, since they
// have something to decide before the hand-over.
#define IMENGINE_HANDOVER_async_self(ret, Name, params, args)
#define IMENGINE_HANDOVER_sync_self(ret, Name, params, args)
#define IMENGINE_HANDOVER_now(ret, Name, params, args)
#define IMENGINE_HANDOVER_own(ret, Name, params, args)
// The kind is pasted into the macro name, so kind async picks IMENGINE_HANDOVER_async. A new kind
// in requests.def needs a macro here too, or the expansion does not compile. The front argument
// has no use in this expansion.
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) IMENGINE_HANDOVER_##kind(ret, Name, params, args)
#include "engine/api/requests.def"
#undef IMENGINE_HANDOVER_async
#undef IMENGINE_HANDOVER_sync
#undef IMENGINE_HANDOVER_async_self
#undef IMENGINE_HANDOVER_sync_self
#undef IMENGINE_HANDOVER_now
#undef IMENGINE_HANDOVER_own
#undef IMENGINE_HANDOVER
#undef IMENGINE_ARGS_AFTER

bool CIMEngine::Missing(const char* pszRequest, const char* pszComponent) {
    IMLog(1, kModule, "%s refused: no %s", pszRequest, pszComponent);
    return false;
}

// Runs a posted record. The record calls its request a second time, and as IsOnCoreThread() is now
// true, the request goes on to its work instead of being queued again.
void CIMEngine::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) { ac_run_posted(dwMsg, data); }

// Runs on the calling thread and builds things in the order they depend on each other: notify
// object, core thread, store, message centre, then the components that register with it. A false
// return leaves the earlier steps in place, so the notify object stays set and the core thread may
// be running.
bool CIMEngine::Initialize(const tag_st_stru16& dataFolder, IIMNotify* pNotify) {
    if (!pNotify) {
        IMLog(2, kModule, "Initialize fail,pNotify= NULL");
        return false;
    }
    // Comes before the store is opened, so that events raised while it loads have a receiver.
    SetIMNotify(pNotify);
    // A core thread that is already running is left alone, which lets Initialize be called again
    // after a failure further down. The same test follows because the thread id, not a return
    // value, tells whether the start worked.
    if (GetCoreThreadId() == 0) cskt_init();
    if (GetCoreThreadId() == 0) {
        // Nothing would ever run a request.
        IMLog(1, kModule, "Initialize fail, the core thread did not start");
        return false;
    }
    // Stays empty if no folder was given. The log path is then left as it is, and the store
    // receives an empty path and decides for itself. A folder of "D:/data" sends the log to
    // "D:/data/log.wlx".
    tag_st_str folder;
    if (!dataFolder.IsEmpty()) StringUTF162UTF8(dataFolder.pStr, int(dataFolder.dwLen), folder);
    if (!folder.IsEmpty()) {
        tag_st_str logPath;
        if (ConcatStStr(folder, tag_st_str("/log.wlx"), logPath)) IMLogSetPath(logPath.c_str());
    }
    // Goes through m_parts, so a store put in by SetParts is the one that gets opened.
    if (!m_parts.pStore->Initialize(folder.c_str())) {
        IMLog(2, kModule, "Initialize InfoCenter fail");
        return false;
    }
    // Made ahead of the start calls below because the group engine registers its system messages
    // with it.
    GetMsgCenter();
    // A call's handshakes come as system messages of sub-type 193 and go
    // straight to the mini long connection (registered once for the
    // process, before any message can arrive).
    static const bool handShakes = GetMsgCenter()->RegisterSysMsgSink(SYSMSG_MINI_HANDSHAKE, GetMiniCSBridge());
    (void)handShakes;
    // Before the transfer centres, which register with it.
    GetLongConnection();
    StartContacts();
    StartGroups();
    StartAddBuddy();
    // Made now so that it hears the offline-file notices (CC 169).
    GetOfflineFileMgr();
    IMLog(2, kModule, "Initialize Success");
    return true;
}

// ---- store requests ----

bool CIMEngine::RunLoadAppData(tag_st_buf& data, int nType) {
    return m_parts.pStore->LoadAppData(data, nType);
}

bool CIMEngine::RunSaveAppData(const tag_st_buf& data, int nType) {
    return m_parts.pStore->SaveAppData(data, nType);
}

// Saves the store. With bSync set the caller waits and learns the outcome from the return value,
// and no OnSaveComplete is raised. Otherwise the save is queued, several requests may share one
// save, and the outcome comes through OnSaveComplete; true then means that a save is on its way.
bool CIMEngine::Save(uint8_t bSync) {
    if (bSync) {
        if (!IsOnCoreThread()) return Call<tag_ac_SaveSync>("SaveSync", bSync);
        return m_parts.pStore->Save();
    }
    if (!IsOnCoreThread()) {
        // Every save rewrites the stores and waits for the disk on the core
        // thread: one already waiting to start covers this request too.
        std::lock_guard<std::mutex> g(m_saveLock);
        // Unless a stop of the core thread dropped it.
        const uint64_t closes = CMsgTimerQueue::Instance()->CloseCount();
        // Both conditions are needed. Say a save was queued at close count 2: another Save at
        // count 2 is covered by it, but after a stop the count is 3, the queued save was dropped,
        // and a fresh one has to be posted.
        if (m_bSaveWaiting && m_u64SaveCloses == closes) return true;
        m_bSaveWaiting = false;
        if (!ac_post_core(new tag_ac_Save("Save", static_cast<IIMEngine*>(this), bSync), GetSafeProc())) {
            IMLog(1, kModule, "Save: the core queue refused the request");
            return false;
        }
        // Set after the queue has taken the record, so a refused save does not make later ones
        // believe they are covered. The lock is still held, so the core thread cannot clear the
        // flag before it is set.
        m_bSaveWaiting = true;
        m_u64SaveCloses = closes;
        return true;
    }
    {
        // Started: a change made from now on needs a save of its own.
        std::lock_guard<std::mutex> g(m_saveLock);
        m_bSaveWaiting = false;
    }
    // The lock is already free here. Holding it during the disk write would block other threads in
    // Post and Save until the write is over.
    bool ok = m_parts.pStore->Save();
    if (IIMNotify* n = GetIMNotify()) n->OnSaveComplete(ok ? 1 : 0);
    return ok;
}

bool CIMEngine::RunFree() {
    m_parts.pStore->Free();
    return true;
}

// The record's order is list first, account second, while the store takes them the other way
// round.
bool CIMEngine::RunQueryLoginInfo(pt_ar<tag_st_login_info>& list, const tag_st_stru16& account) {
    m_parts.pStore->QueryLoginInfo(account, list);
    return true;
}

bool CIMEngine::RunQueryRecentMsg(uint64_t uUin, MsgPacketPtrList& list) {
    return m_parts.pStore->QueryRecentMsg(uUin, list);
}

// The event is raised before the return, on the core thread, and in both cases: after a failure it
// carries 0 and whatever the list holds then.
bool CIMEngine::RunQueryHistoryMsg(const tag_st_str& query, const MsgQueryValueList& values, MsgPacketPtrList& list) {
    bool ok = m_parts.pStore->QueryHistoryMsg(query.c_str(), values, list);
    if (IIMNotify* n = GetIMNotify()) n->OnQueryHistoryMsg(ok ? 1 : 0, query, list);
    return ok;
}

// Works like RunQueryHistoryMsg; after a failure dwCount in the event is whatever the store left
// in it, so the first argument has to be looked at first.
bool CIMEngine::RunQueryHistoryMsgCount(const tag_st_str& query, const MsgQueryValueList& values, uint32_t& dwCount) {
    bool ok = m_parts.pStore->QueryHistoryMsgCount(query.c_str(), values, dwCount);
    if (IIMNotify* n = GetIMNotify()) n->OnQueryHistoryMsgCount(ok ? 1 : 0, query, dwCount);
    return ok;
}

bool CIMEngine::RunDeleteHistoryMsg(uint32_t dwContactLow, uint32_t dwContactHigh, uint32_t dwMsgIdLow,
                                    uint32_t dwMsgIdHigh) {
    // The record carries each 64-bit id as two halves. The high half is widened before the shift,
    // since shifting a 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301. The
    // event hands back the halves as they came.
    uint64_t contact = uint64_t(dwContactHigh) << 32 | dwContactLow;
    uint64_t msgId = uint64_t(dwMsgIdHigh) << 32 | dwMsgIdLow;
    bool ok = m_parts.pStore->DeleteHistoryMsg(contact, msgId);
    if (IIMNotify* n = GetIMNotify())
        n->OnDeleteHistoryMsg(ok ? 1 : 0, dwContactLow, dwContactHigh, dwMsgIdLow, dwMsgIdHigh);
    return ok;
}

// ---- sign-in and session ----

bool CIMEngine::RunSaveLoginInfo(LoginInfoList list) {
    // The list was taken by value, so it does not depend on the caller's list. The store's answer
    // is dropped, and true says no more than that the request ran.
    m_parts.pSignIn->SaveLoginInfo(list);
    return true;
}

bool CIMEngine::RunSwtichToBackground() {
    m_parts.pSignIn->SwtichToBackground();
    return true;
}

bool CIMEngine::RunSwitchToForeground() {
    m_parts.pSignIn->SwitchToForeground();
    return true;
}

// Logs the account and the client identity and then starts the sign-in. The password is kept out
// of the log line and should stay out.
bool CIMEngine::RunLogin(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType,
                         uint16_t wStatus, uint8_t cFlag) {
    const tag_client_identity& id = GetClientIdentity();
    // The log format needs UTF-8 text. The converted text is a named variable so that c_str()
    // stays valid through the log call.
    str_utf8 text(account);
    IMLog(2, kModule, "Call Login %s wVer[%d%d] dwClientType[%u] dwPubno[%u] dwAppId[%u] buildTime[%s]", text.c_str(),
          int(id.cVerMajor), int(id.cVerMinor), id.dwClientType, id.dwPubno, id.dwAppId, kBuildTime);
    IMLog(4, kModule, "Call Login 2...");
    // A refused sign-in has reported its one result itself.
    return m_parts.pSignIn->Login(account, password, ePwdType, wStatus, cFlag);
}

// Same course as RunLogin, with a signature as well; neither the signature nor the password is
// logged.
bool CIMEngine::RunSigLogin(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType,
                            uint16_t wStatus, uint8_t cFlag, const tag_st_buf& signature) {
    const tag_client_identity& id = GetClientIdentity();
    str_utf8 text(account);
    IMLog(2, kModule, "Call SigLogin %s wVer[%d%d] dwClientType[%u] dwPubno[%u] dwAppId[%u] buildTime[%s]",
          text.c_str(), int(id.cVerMajor), int(id.cVerMinor), id.dwClientType, id.dwPubno, id.dwAppId, kBuildTime);
    IMLog(4, kModule, "Call Login 2...");
    return m_parts.pSignIn->SigLogin(account, password, ePwdType, wStatus, cFlag, signature);
}

bool CIMEngine::RunReLogin() {
    return m_parts.pSignIn->ReLogin();
}

bool CIMEngine::RunChangeStatus(uint16_t wStatus) {
    // A refused status change shows up in the log alone: no event is raised here and the request
    // still returns true.
    if (!m_parts.pSignIn->ChangeStatus(wStatus)) IMLog(1, kModule, "ChangeStatus Fail [%d]", int(wStatus));
    return true;
}

bool CIMEngine::RunReportCamraStatus(uint32_t dwCamera) {
    // An event is raised here just for a report that could not be started. For one that was
    // started, raising it here as well would announce a result too soon.
    if (!m_parts.pSignIn->ReportCamraStatus(dwCamera)) {
        if (IIMNotify* n = GetIMNotify()) n->OnReportCamraStatus(dwCamera, 0, 1);
    }
    return true;
}

// ---- self information, remarks, buddies ----

bool CIMEngine::RunSetLongNickname(const tag_st_stru16& text) {
    // This pattern returns in many requests below: when the part refuses to start, no answer can
    // be expected, so the failure event with 0 is raised here and the shell does not wait in vain.
    // Returning true keeps the failure from being told twice.
    if (!m_parts.pSelfInfo->SetLongNickname(text)) {
        if (IIMNotify* n = GetIMNotify()) n->OnSetLongNicknameResult(0);
    }
    return true;
}

// The uin goes into the failure event so that the shell can tell which of several pending remarks
// was refused.
bool CIMEngine::RunSetUserRemark(uint64_t uUin, const tag_st_stru16& remark) {
    if (!m_parts.pBuddies->SetUserRemark(uUin, remark)) {
        if (IIMNotify* n = GetIMNotify()) n->OnSetUserRemarkResult(0, uUin);
    }
    return true;
}

bool CIMEngine::RunUpdateAUserRemark(uint64_t uUin) {
    return m_parts.pBuddies->UpdateAUserRemark(uUin);
}

bool CIMEngine::RunSetUserHeadInfo(uint64_t uUin, const tag_st_stru16& headPath, uint32_t dwFlag) {
    m_parts.pBuddies->SetUserHeadInfo(uUin, headPath, dwFlag);
    return true;
}

bool CIMEngine::RunUpdateABuddyDetailInfo(uint64_t uUin) {
    return m_parts.pBuddies->UpdateABuddyDetailInfo(uUin);
}

bool CIMEngine::RunUpdateBlackList() {
    m_parts.pBuddies->UpdateBlackList();
    return true;
}

bool CIMEngine::RunUpdateReverseBuddyList() {
    return m_parts.pBuddies->UpdateReverseBuddyList();
}

bool CIMEngine::RunUploadCustomHead(tag_st_customhead_file* pFile) {
    return m_parts.pCustomHead->UploadCustomHead(pFile);
}

bool CIMEngine::GetSignature(uint32_t dwKind, tag_st_stru16& text) {
    // Kinds other than 1 are refused on the calling thread, without the cost of a trip to the core
    // thread.
    if (dwKind != 1) return false;
    // This has to be Call and not Post: text refers to the caller's variable, which must still
    // exist when the core thread fills it.
    if (!IsOnCoreThread()) return Call<tag_ac_GetSignature>("GetSignature", dwKind, text);
    tag_st_buf ticket;
    // A ticket that is found but empty counts as missing too, so success never comes with an empty
    // ticket. On this path text is left untouched.
    if (!m_parts.pRawCmd->GetCachedTicket(ticket, TICKET_SIG17) || ticket.IsEmpty()) return false;
    return HexEncodeBufW(ticket, text);
}

// Off the core thread, true means the update was queued; on it, the part's own answer is returned.
// The final outcome arrives later through OnUpdateSignature.
bool CIMEngine::UpdateSignature(uint32_t dwKind) {
    if (dwKind != 1) return false;
    if (!IsOnCoreThread()) return Post<tag_ac_UpdateSignature>("UpdateSignature", dwKind);
    return m_parts.pSelfInfo->UpdateSignature();
}

// Last step of an update begun by UpdateSignature, reached from the relay in CSelfInfoPart.
void CIMEngine::OnUpdateSignature(bool bSuccess) {
    if (IIMNotify* n = GetIMNotify()) n->OnUpdateSignatureResult(bSuccess);
}

bool CIMEngine::RunGetMyYloCenterUrl() {
    return m_parts.pSelfInfo->GetMyYloCenterUrl();
}

bool CIMEngine::RunGetTempSessionType(uint64_t uUin, uint32_t& dwType) {
    return m_parts.pAddBuddy->GetTempSessionType(uUin, dwType);
}

// ---- recent contacts ----

bool CIMEngine::RunSetRecentRoma(uint8_t cRoam) {
    m_parts.pSelfInfo->SetRecentRoma(cRoam);
    return true;
}

bool CIMEngine::RunDeleteRecent(uint32_t dwKind, uint64_t uUin) {
    // The part's face takes a 32-bit uin, so the upper half is cut off. Values have to fit 32
    // bits: 4294967301 would arrive as 5.
    m_parts.pSelfInfo->DeleteRecent(dwKind, uint32_t(uUin));
    return true;
}

bool CIMEngine::RunClearRecent() {
    m_parts.pSelfInfo->ClearRecent();
    return true;
}

// ---- adding buddies, validate codes ----

bool CIMEngine::RunFindUser(uint64_t uUin) {
    // A refused search raises no event here; compare RunFindGroup, which reports one.
    m_parts.pAddBuddy->FindUser(uUin);
    return true;
}

bool CIMEngine::RunPrepareAddBuddy(uint64_t uUin) {
    if (m_parts.pAddBuddy->PrepareAddBuddy(uUin)) return true;
    if (IIMNotify* n = GetIMNotify()) {
        // The event needs a record, and the refused part supplied none, so one is made with just
        // the uin filled in.
        auto* info = addbuddy::tag_st_prepareaddbuddy_info::CreateInstance();
        info->uUin = uUin;
        n->OnPrepareAddBuddyResult(0, info);
        // Gives up this method's hold on the record. A receiver that wants it after the event has
        // to take a reference of its own.
        info->UnlockRelease();
    }
    return true;
}

bool CIMEngine::RunRequestAddBuddy(addbuddy::tag_st_prepareaddbuddy_info* pInfo) {
    if (m_parts.pAddBuddy->RequestAddBuddy(pInfo)) return true;
    // A refusal goes out as 3 here and in RunAcceptAddBuddy, not as the 0 that RunPrepareAddBuddy
    // uses. The same pInfo goes back so that the shell can match the answer to its request.
    if (IIMNotify* n = GetIMNotify()) n->OnRequestAddBuddyResult(3, pInfo);
    return true;
}

bool CIMEngine::RunAcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) {
    if (m_parts.pAddBuddy->AcceptAddBuddy(pInfo)) return true;
    if (IIMNotify* n = GetIMNotify()) n->OnAcceptAddBuddyResult(3, pInfo);
    return true;
}

bool CIMEngine::RunRefuseAddBuudy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) {
    // Neither a refusal nor a success is reported from here, and the part's answer is dropped.
    m_parts.pAddBuddy->RefuseAddBuddy(pInfo);
    return true;
}

bool CIMEngine::RunGetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) {
    if (m_parts.pAddBuddy->GetValidateCode(uUin, dwType, pAttach)) return true;
    // With no picture or text to show, empty ones are sent. The uin, type and attachment come back
    // unchanged, so the shell can tell which request failed.
    if (IIMNotify* n = GetIMNotify()) n->OnGetValidateCode(0, tag_st_buf(), NoText(), uUin, dwType, pAttach);
    return true;
}

bool CIMEngine::RunCheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text1,
                                     const tag_st_stru16& text2, tag_st_obj* pAttach) {
    if (m_parts.pAddBuddy->CheckValidateCode(uUin, dwType, text1, text2, pAttach)) return true;
    // Reports a check that could not be started, with the caller's own attachment returned for
    // matching.
    if (IIMNotify* n = GetIMNotify()) n->OnCheckValidateCode(0, tag_st_buf(), uUin, dwType, pAttach);
    return true;
}

// ---- groups ----

bool CIMEngine::RunSetGroupMemCardInfo(tag_group_mem_info* pInfo) {
    // Success is left to the part: raising an event here for a request that was accepted would
    // give the shell two results for one request.
    if (!m_parts.pGroups->SetGroupMemCard(pInfo))
        if (IIMNotify* n = GetIMNotify()) n->OnSetGroupMemCardInfoResult(0, pInfo);
    return true;
}

bool CIMEngine::RunSetGroupMsgMask(const GroupFlagMap& masks) {
    if (!m_parts.pGroups->SetGroupMsgMask(masks))
        if (IIMNotify* n = GetIMNotify()) n->OnSetGroupMsgMaskResult(0);
    return true;
}

bool CIMEngine::RunSetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig) {
    if (!m_parts.pGroups->SetGroupMsgConfigOfPC(uGroup, u64Value, cConfig))
        if (IIMNotify* n = GetIMNotify()) n->OnSetGroupMsgConfigOfPCResult(0, uGroup);
    return true;
}

bool CIMEngine::RunSetGroupMsgSave(const GroupFlagMap& saves) {
    // The answer is dropped and no event follows from here, unlike RunSetGroupMsgMask, which takes
    // the same kind of map.
    m_parts.pGroups->SetGroupMsgSave(saves);
    return true;
}

bool CIMEngine::RunUpdateAGroupInfo(uint64_t uGroup) {
    m_parts.pGroups->UpdateAGroupInfo(uGroup);
    return true;
}

bool CIMEngine::RunUpdateGroupMemDetailCardInfo(uint64_t uGroup, uint64_t uMember) {
    // In this event the result comes last, after the group and the member, unlike the other group
    // events in this section.
    if (!m_parts.pGroups->UpdateGroupMemDetailCard(uGroup, uMember))
        if (IIMNotify* n = GetIMNotify()) n->OnUpdateGroupMemDetailCardInfo(uGroup, uMember, 0);
    return true;
}

bool CIMEngine::RunFindGroup(uint64_t uCode) {
    if (m_parts.pGroups->FindGroup(uCode)) return true;
    if (IIMNotify* n = GetIMNotify()) {
        // Failure is reported with 1 here, where the neighbouring group requests use 0. The record
        // made for the event holds just the code that was searched for, so its other fields say
        // nothing about a group.
        tag_group_info* info = tag_group_info::CreateInstance();
        info->uCODE = uCode;
        n->OnFindGroupResult(1, info, NoText());
        info->UnlockRelease();
    }
    return true;
}

bool CIMEngine::RunDirectJoinGroup(uint64_t uGroup, uint64_t u64Value) {
    // Both values of the request are echoed in the event; the two arguments after them have
    // nothing to carry, so they are 0 and an empty text.
    if (!m_parts.pGroups->DirectJoinGroup(uGroup, u64Value))
        if (IIMNotify* n = GetIMNotify()) n->OnDirectJoinGroupResult(0, uGroup, u64Value, 0, NoText());
    return true;
}

bool CIMEngine::RunRequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text) {
    if (!m_parts.pGroups->RequestJoinGroup(uGroup, blob, text))
        if (IIMNotify* n = GetIMNotify()) n->OnRequestJoinGroupResult(0, uGroup, NoText());
    return true;
}

bool CIMEngine::RunAcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob) {
    if (!m_parts.pGroups->AcceptInvite(uGroup, uInviter, blob))
        if (IIMNotify* n = GetIMNotify()) n->OnAcceptInviteResult(0, uGroup, uInviter);
    return true;
}

bool CIMEngine::RunDenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text, const tag_st_buf& blob) {
    // Declining an invitation raises no event here, whereas RunAcceptInvite reports a refusal.
    m_parts.pGroups->DenyInvite(uGroup, uInviter, text, blob);
    return true;
}

bool CIMEngine::RunAdmInviteUser(uint64_t uGroup, const UinList& uins) {
    // The whole list of invited uins goes back with the failure, since the request is refused as
    // one and not uin by uin.
    if (!m_parts.pGroups->AdmInviteUser(uGroup, uins))
        if (IIMNotify* n = GetIMNotify()) n->OnAdmInviteUserResult(0, uGroup, uins);
    return true;
}

bool CIMEngine::RunAdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob) {
    if (!m_parts.pGroups->AdmAcceptJoinRequest(uGroup, uRequester, blob))
        if (IIMNotify* n = GetIMNotify()) n->OnAdmAcceptJoinRequestResult(0, uGroup, uRequester);
    return true;
}

bool CIMEngine::RunAdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                                      const tag_st_buf& blob) {
    if (!m_parts.pGroups->AdmDenyJoinRequest(uGroup, uRequester, text, blob))
        if (IIMNotify* n = GetIMNotify()) n->OnAdmDenyJoinRequestResult(0, uGroup, uRequester);
    return true;
}

bool CIMEngine::RunGetAGroupCommunityUrl(uint64_t uGroup) {
    return m_parts.pGroups->GetAGroupCommunityUrl(uGroup);
}

// ---- messages, transfers, reports, registrations ----

bool CIMEngine::RunSendMsg(ZRMSG::tagMsgPacket* pPacket) {
    // The message's custom faces and pictures are what its receiver may fetch from us.
    OfferOnlinePics(pPacket);
    // A refused message has raised nothing: its one result is raised here.
    if (!GetMsgCenter()->SendMsg(pPacket))
        if (IIMNotify* n = GetIMNotify()) n->OnSendMsgResult(pPacket, 0);
    // True even for a refused message; the event above has already told the shell, with the same
    // packet.
    return true;
}

// File transfers are handled by the buddies part. A refused receive is reported as a completed
// transfer with 0, so the shell ends it through the same event as any other.
bool CIMEngine::RunRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!m_parts.pBuddies->RecvFile(pPacket, pElem)) {
        if (IIMNotify* n = GetIMNotify()) n->OnTransferComplete(pPacket, pElem, 0);
    }
    return true;
}

bool CIMEngine::RunCancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    m_parts.pBuddies->CancelFileTransfer(pPacket, pElem);
    return true;
}

bool CIMEngine::RunRefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    m_parts.pBuddies->RefuseRecvFile(pPacket, pElem);
    return true;
}

bool CIMEngine::RunOnTimeReport(const tag_st_buf& report, uint32_t dwValue) {
    return m_parts.pSelfInfo->OnTimeReport(report, dwValue);
}

bool CIMEngine::RunRealtimeReport(uint32_t dwType, const tag_st_buf& report) {
    return m_parts.pSelfInfo->RealtimeReport(dwType, report);
}

// Makes this engine the receiver: pushes with this command then reach OnServerPushMsg, which
// passes them to the shell. The engine registers itself by address, so it must outlive the
// registration. Whether the message centre accepted it is not returned.
bool CIMEngine::RunRegisterServerPushSink(uint16_t wCmd) {
    GetMsgCenter()->RegisterServerPushSink(wCmd, this, EMsgSinkOwner::kShell);
    return true;
}

bool CIMEngine::RunRegisterSysMsgSink(uint16_t wSubCmd) {
    GetMsgCenter()->RegisterSysMsgSink(wSubCmd, this, EMsgSinkOwner::kShell);
    return true;
}

bool CIMEngine::RunRegisterOldSysMsgSink(uint16_t wOldSubCmd) {
    GetMsgCenter()->RegisterOldSysMsgSink(wOldSubCmd, this, EMsgSinkOwner::kShell);
    return true;
}

// The CC registration takes no owner mark, unlike the three above; its messages come in at
// OnServerCCPushMsg.
bool CIMEngine::RunRegisterServerPushCCMsgSink(uint16_t wCCCmd) {
    GetMsgCenter()->RegisterServerPushCCMsgSink(wCCCmd, this);
    return true;
}

bool CIMEngine::RunSendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply) {
    return m_parts.pRawCmd->SendCSCmd(wCmd, dwCallerValue, body, bNoReply);
}

// ---- immediate queries (calling thread) ----

void CIMEngine::GetUserInfo(uint64_t uUin, tag_user_info** ppInfo) {
    // The caller gets a copy and can read it without a lock while the core thread goes on changing
    // the stored record. The pointer should be null before the call, as that is how an unknown uin
    // shows, and the copy has to be released by the caller.
    HandOutCopy(m_parts.pStore->GetUserInfo(uUin), ppInfo);
}

void CIMEngine::GetGroupInfo(uint64_t uGroup, tag_group_info** ppInfo) {
    HandOutCopy(m_parts.pStore->GetGroupInfo(uGroup), ppInfo);
}

void CIMEngine::GetGroupMemInfo(uint64_t uGroup, uint64_t uMember, tag_group_mem_info** ppInfo) {
    HandOutCopy(m_parts.pStore->GetGroupMemInfo(uGroup, uMember), ppInfo);
}

void CIMEngine::GetBuddyList(UinList& list) { m_parts.pStore->GetBuddyList(list); }

void CIMEngine::GetStrangerList(UinList& list) { m_parts.pStore->GetStrangerList(list); }

void CIMEngine::GetBlackerList(UinList& list) { m_parts.pStore->GetBlackList(list); }

// The type is that of the recent contacts, as the store answers from its recent list.
bool CIMEngine::GetUinListByType(int nType, UinList& list) { return m_parts.pStore->GetRecentList(nType, list); }

// The value handed back is the time of the recent contact, not a general property of the uin.
bool CIMEngine::QueryUinValueByType(int nType, uint64_t uUin, uint32_t& dwValue) {
    return m_parts.pStore->GetRecentContactTime(nType, uUin, dwValue);
}

// Unlike the records above, the teams are not copied: the default store hands out the stored
// objects, each held by a reference and a read lock.
void CIMEngine::GetTeamList(TeamPtrList& list) { m_parts.pStore->GetTeamList(list); }

bool CIMEngine::GetGroupList(UinList& list) { return m_parts.pStore->GetGroupList(list); }

// ---- pushes and system messages the shell registered for ----

void CIMEngine::OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq**, IZRCmdCodec**) {
    // Turns a push into a record for the shell. The last two parameters have no names because no
    // reply is prepared here, so both are left as the caller set them.
    if (!pPush) return;
    IIMNotify* n = GetIMNotify();
    if (!n) return;
    // A fresh record is filled by copying, so the shell may keep it without depending on the
    // message object, which belongs to the caller.
    tag_st_server_push* rec = tag_st_server_push::CreateInstance();
    rec->wCmd = pPush->wCmd;
    rec->wSeq = pPush->wSeq;
    rec->bufBody = pPush->bufBody;
    n->OnServerPushMsg(wCmd, rec);
    rec->UnlockRelease();
}

void CIMEngine::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    if (!pMsg) return;
    IIMNotify* n = GetIMNotify();
    if (!n) return;
    tag_st_sysmsg* rec = tag_st_sysmsg::CreateInstance();
    rec->wCmd = pMsg->wCmd;
    rec->wSeq = pMsg->wSeq;
    rec->dwFromUin = pMsg->dwFromUin;
    rec->dwToUin = pMsg->dwToUin;
    rec->dwMsgSeq = pMsg->dwMsgSeq;
    rec->dwServerValue = pMsg->dwServerValue;
    rec->wValue = pMsg->wValue;
    // The record's wSubCmd comes from the message's wMsgType, while the event's first argument is
    // the number the message centre called with.
    rec->wSubCmd = pMsg->wMsgType;
    rec->wFormat = pMsg->wFormat;
    rec->bufExt = pMsg->bufExt;
    rec->bufPayload = pMsg->bufPayload;
    n->OnSysMsg(wSubCmd, rec);
    rec->UnlockRelease();
}

void CIMEngine::OnOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg) {
    if (!pMsg) return;
    IIMNotify* n = GetIMNotify();
    if (!n) return;
    tag_st_oldsysmsg* rec = tag_st_oldsysmsg::CreateInstance();
    rec->wCmd = pMsg->wCmd;
    rec->wSeq = pMsg->wSeq;
    rec->wOldSubCmd = pMsg->wOldSubCmd;
    // The shell's record has neutral field names: dwValue1 carries the sender's uin and dwValue2
    // the message's dwValue. Swapping them would compile without a word.
    rec->dwValue1 = pMsg->dwFromUin;
    rec->dwValue2 = pMsg->dwValue;
    rec->bufRest = pMsg->bufRest;
    n->OnOldSysMsg(wOldSubCmd, rec);
    rec->UnlockRelease();
}

void CIMEngine::OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush*, tag_pt_sysmsg_ccmsg_rs* pMsg) {
    if (!pMsg) return;
    IIMNotify* n = GetIMNotify();
    if (!n) return;
    tag_sysmsg_ccmsg* rec = tag_sysmsg_ccmsg::CreateInstance();
    // Both types share the base tag_st_ccmsg_fields, and the cast limits the assignment to it. The
    // record's own parts outside that base stay as CreateInstance made them, and a field added to
    // the base is carried over without a change here.
    static_cast<tag_st_ccmsg_fields&>(*rec) = *pMsg;
    n->OnServerCCPushMsg(wCCCmd, rec);
    rec->UnlockRelease();
}
