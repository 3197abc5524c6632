#pragma once

#include <atomic>
#include <mutex>
// The engine's request side: IIMEngine, the interface through which the shell
// (by way of the front object) asks the engine for everything, and CIMEngine,
// the one object that implements it. A request made off the core thread is
// packed into an action record and posted to the core thread, where the same
// operation runs again and hands the work to its component; outcomes come
// back later as IIMNotify notifications. A request whose component refuses
// raises its refusal notification at once on the core thread.
//
// Kinds of requests: asynchronous (off the core thread: posted, true when the
// core queue took the record), synchronous (off the core thread: posted and
// waited for; false at once before Initialize or when the queue refuses) and
// immediate (the list and record queries: answered on the calling thread).
// A request whose component is not part of this build is refused on the core
// thread: its refusal notification (when it has one), a log line, false.
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"
#include "engine/base/rwlock.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/core/action.h"
#include "engine/core/imnotify.h"
#include "engine/core/msgqueue.h"
#include "engine/core/sysmsgsink.h"
#include "engine/net/csprocessor.h"

struct tag_st_login_info;
struct tagMsgQueryValue;
struct tag_st_customhead_file;

using MsgQueryValueList = std::vector<tagMsgQueryValue>;
using TeamPtrList = std::vector<tag_user_team_info*>;
// Group uin -> flag.
using GroupFlagMap = std::map<uint64_t, uint8_t>;
using LoginInfoList = std::vector<tag_st_login_info>;

class IIMEngine {
public:
    virtual ~IIMEngine() = default;

    // The requests, declared from the list in requests.def (one line each,
    // with its comment there).
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) virtual ret Name params = 0;
#include "engine/api/requests.def"
};

// ---- faces of the components the engine object hands requests to ----
// Each defaults to the engine's own component; tests may put stand-ins in.

class IIMEngineSignIn {
public:
    virtual ~IIMEngineSignIn() = default;
    // A refused attempt (false) has reported its one OnLoginResult itself.
    virtual bool Login(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType,
                       uint16_t wStatus, uint8_t cFlag) = 0;
    virtual bool SigLogin(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType,
                          uint16_t wStatus, uint8_t cFlag, const tag_st_buf& signature) = 0;
    virtual bool ReLogin() = 0;
    virtual bool ChangeStatus(uint16_t wStatus) = 0;
    virtual bool ReportCamraStatus(uint32_t dwCamera) = 0;
    virtual bool SwtichToBackground() = 0;
    virtual bool SwitchToForeground() = 0;
    virtual bool SaveLoginInfo(const LoginInfoList& list) = 0;
};

class IIMEngineStore {
public:
    virtual ~IIMEngineStore() = default;
    virtual bool Initialize(const char* utf8Folder) = 0;
    virtual bool LoadAppData(tag_st_buf& data, int nType) = 0;
    virtual bool SaveAppData(const tag_st_buf& data, int nType) = 0;
    virtual bool Save() = 0;
    virtual void Free() = 0;
    virtual void QueryLoginInfo(const tag_st_stru16& account, pt_ar<tag_st_login_info>& list) = 0;
    virtual bool QueryRecentMsg(uint64_t uUin, MsgPacketPtrList& list) = 0;
    virtual bool QueryHistoryMsg(const char* query, const MsgQueryValueList& values, MsgPacketPtrList& list) = 0;
    virtual bool QueryHistoryMsgCount(const char* query, const MsgQueryValueList& values, uint32_t& dwCount) = 0;
    virtual bool DeleteHistoryMsg(uint64_t uContact, uint64_t uMsgId) = 0;
    // Stored records with a reference for the caller (no lock held).
    virtual tag_user_info* GetUserInfo(uint64_t uUin) = 0;
    virtual tag_group_info* GetGroupInfo(uint64_t uGroup) = 0;
    virtual tag_group_mem_info* GetGroupMemInfo(uint64_t uGroup, uint64_t uMember) = 0;
    virtual void GetBuddyList(UinList& list) = 0;
    virtual void GetStrangerList(UinList& list) = 0;
    virtual void GetBlackList(UinList& list) = 0;
    virtual bool GetRecentList(int nType, UinList& list) = 0;
    virtual bool GetRecentContactTime(int nType, uint64_t uUin, uint32_t& dwTime) = 0;
    virtual void GetTeamList(TeamPtrList& list) = 0;
    virtual bool GetGroupList(UinList& list) = 0;
};

class IIMEngineRawCmd {
public:
    virtual ~IIMEngineRawCmd() = default;
    virtual bool SendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply) = 0;
    virtual bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) = 0;
};

class IIMEngineCustomHead {
public:
    virtual ~IIMEngineCustomHead() = default;
    virtual bool UploadCustomHead(tag_st_customhead_file* pFile) = 0;
};

// Self information, recent contacts and data reports.
class IIMEngineSelfInfo {
public:
    virtual ~IIMEngineSelfInfo() = default;
    virtual bool SetLongNickname(const tag_st_stru16& text) = 0;
    // The outcome comes to CIMEngine::OnUpdateSignature.
    virtual bool UpdateSignature() = 0;
    virtual bool GetMyYloCenterUrl() = 0;
    virtual bool SetRecentRoma(uint8_t cRoam) = 0;
    virtual bool DeleteRecent(uint32_t dwKind, uint32_t dwUin) = 0;
    virtual bool ClearRecent() = 0;
    virtual bool OnTimeReport(const tag_st_buf& report, uint32_t dwMode) = 0;
    virtual bool RealtimeReport(uint32_t dwType, const tag_st_buf& report) = 0;
};

// Remarks, the buddy engine's requests and the media dispatcher.
class IIMEngineBuddies {
public:
    virtual ~IIMEngineBuddies() = default;
    virtual bool SetUserRemark(uint64_t uUin, const tag_st_stru16& remark) = 0;
    virtual bool UpdateAUserRemark(uint64_t uUin) = 0;
    virtual bool SetUserHeadInfo(uint64_t uUin, const tag_st_stru16& path, uint32_t dwFlag) = 0;
    virtual bool UpdateABuddyDetailInfo(uint64_t uUin) = 0;
    virtual bool UpdateBlackList() = 0;
    virtual bool UpdateReverseBuddyList() = 0;
    virtual bool RecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) = 0;
    virtual bool CancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) = 0;
    virtual bool RefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) = 0;
};

// The group engine's requests; false is its refusal (the engine object
// raises the refusal notification).
class IIMEngineGroups {
public:
    virtual ~IIMEngineGroups() = default;
    virtual bool SetGroupMemCard(tag_group_mem_info* pInfo) = 0;
    virtual bool SetGroupMsgMask(const GroupFlagMap& masks) = 0;
    virtual bool SetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig) = 0;
    virtual bool SetGroupMsgSave(const GroupFlagMap& saves) = 0;
    virtual bool UpdateAGroupInfo(uint64_t uGroup) = 0;
    virtual bool UpdateGroupMemDetailCard(uint64_t uGroup, uint64_t uMember) = 0;
    virtual bool FindGroup(uint64_t uCode) = 0;
    virtual bool DirectJoinGroup(uint64_t uGroup, uint64_t u64Value) = 0;
    virtual bool RequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text) = 0;
    virtual bool AcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob) = 0;
    virtual bool DenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text, const tag_st_buf& blob) = 0;
    virtual bool AdmInviteUser(uint64_t uGroup, const UinList& uins) = 0;
    virtual bool AdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob) = 0;
    virtual bool AdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                                    const tag_st_buf& blob) = 0;
    // With the retry flag: a stale ticket is fetched first.
    virtual bool GetAGroupCommunityUrl(uint64_t uGroup) = 0;
};

// Adding buddies, validate codes and temporary sessions; false is the
// component's refusal (the engine object raises the refusal notification).
class IIMEngineAddBuddy {
public:
    virtual ~IIMEngineAddBuddy() = default;
    virtual bool FindUser(uint64_t uUin) = 0;
    virtual bool PrepareAddBuddy(uint64_t uUin) = 0;
    virtual bool RequestAddBuddy(addbuddy::tag_st_prepareaddbuddy_info* pInfo) = 0;
    virtual bool AcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) = 0;
    virtual bool RefuseAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) = 0;
    // Results without a sink: OnGetValidateCode and OnCheckValidateCode.
    virtual bool GetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) = 0;
    virtual bool CheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text,
                                   const tag_st_stru16& key, tag_st_obj* pAttach) = 0;
    virtual bool GetTempSessionType(uint64_t uUin, uint32_t& dwType) = 0;
};

struct tag_engine_parts {
    IIMEngineSignIn* pSignIn = nullptr;
    IIMEngineStore* pStore = nullptr;
    IIMEngineRawCmd* pRawCmd = nullptr;
    IIMEngineCustomHead* pCustomHead = nullptr;
    IIMEngineSelfInfo* pSelfInfo = nullptr;
    IIMEngineBuddies* pBuddies = nullptr;
    IIMEngineGroups* pGroups = nullptr;
    IIMEngineAddBuddy* pAddBuddy = nullptr;
};

// ---- keeping the arguments of a posted call ----
// Plain values and strings, buffers and lists are copied; engine records are
// held by counted reference (a record that carries its store's lock is
// copied under that lock instead, as the core thread may change it); an
// element is kept as it is when it belongs to a message packet of the same
// call (the record holds that packet), otherwise as a copy; an in/out
// argument is a copy the call works on.

template <class T>
concept ac_record = std::is_base_of_v<tag_st_obj, T>;

template <class T>
T* ac_take_ref(T* p) {
    if (!p) return nullptr;
    if constexpr (requires { { p->Clone() } -> std::convertible_to<T*>; }) {
        if (p->GetLock()) {
            CRWLockGuard r(p->GetLock(), true);
            return p->Clone();
        }
    }
    p->AddRefRdLock();
    return p;
}

template <class A>
struct ac_keep {
    using V = std::remove_cvref_t<A>;
    static_assert(!std::is_pointer_v<V>, "a pointer argument needs its own rule");
    V v;
    explicit ac_keep(const V& a) : v(a) {}
    V& get() { return v; }
};

template <ac_record T>
struct ac_keep<T*> {
    T* p;
    explicit ac_keep(T* a) : p(ac_take_ref(a)) {}
    ac_keep(const ac_keep&) = delete;
    ac_keep& operator=(const ac_keep&) = delete;
    ~ac_keep() {
        if (p) p->UnlockRelease();
    }
    T* get() { return p; }
};

template <ac_record T>
struct ac_keep_list {
    std::vector<T*> v;
    explicit ac_keep_list(const std::vector<T*>& a) {
        v.reserve(a.size());
        for (T* p : a)
            if (T* kept = ac_take_ref(p)) v.push_back(kept);
    }
    ac_keep_list(const ac_keep_list&) = delete;
    ac_keep_list& operator=(const ac_keep_list&) = delete;
    ~ac_keep_list() {
        for (T* p : v) p->UnlockRelease();
    }
    std::vector<T*>& get() { return v; }
};

template <ac_record T>
struct ac_keep<const std::vector<T*>&> : ac_keep_list<T> {
    using ac_keep_list<T>::ac_keep_list;
};
template <ac_record T>
struct ac_keep<std::vector<T*>&> : ac_keep_list<T> {
    using ac_keep_list<T>::ac_keep_list;
};

template <>
struct ac_keep<tag_msg_elem*> {
    tag_msg_elem* p;
    std::unique_ptr<tag_msg_elem> own;
    explicit ac_keep(tag_msg_elem* a) : p(a) {}
    // Keeps the caller's element only when the held packet owns it.
    void Bind(ZRMSG::tagMsgPacket* packet) {
        if (!p) return;
        if (packet)
            for (tag_msg_elem* e : packet->arElems)
                if (e == p) return;
        own.reset(p->Clone());
        p = own.get();
    }
    tag_msg_elem* get() { return p; }
};

template <>
struct ac_keep<const uint8_t*> {
    uint8_t b = 0;
    bool has;
    explicit ac_keep(const uint8_t* a) : b(a ? *a : 0), has(a != nullptr) {}
    const uint8_t* get() { return has ? &b : nullptr; }
};

template <class K>
void ac_find_packet(K& k, ZRMSG::tagMsgPacket*& packet) {
    if constexpr (std::is_same_v<K, ac_keep<ZRMSG::tagMsgPacket*>>)
        if (!packet) packet = k.get();
}
template <class K>
void ac_bind_elem(K& k, ZRMSG::tagMsgPacket* packet) {
    if constexpr (std::is_same_v<K, ac_keep<tag_msg_elem*>>) k.Bind(packet);
}
template <class... K>
void ac_bind_elems(std::tuple<K...>& t) {
    ZRMSG::tagMsgPacket* packet = nullptr;
    std::apply([&](auto&... k) { (ac_find_packet(k, packet), ...); }, t);
    std::apply([&](auto&... k) { (ac_bind_elem(k, packet), ...); }, t);
}

// The record of an asynchronous call of M (a member function of C): runs M
// on the target with the kept arguments.
template <auto M>
struct tag_ac_call;
template <class C, class R, class... A, R (C::*M)(A...)>
struct tag_ac_call<M> : tag_ac_base {
    tag_ac_call(const char* pszName, C* pTarget, A... a)
        : tag_ac_base(pszName, &Execute, static_cast<void*>(pTarget)), m_args(a...) {
        ac_bind_elems(m_args);
    }
    static void Execute(tag_ac_base* pRec) {
        auto* self = static_cast<tag_ac_call*>(pRec);
        C* target = static_cast<C*>(self->m_pTarget);
        std::apply([target](auto&... k) { (target->*M)(k.get()...); }, self->m_args);
    }
    std::tuple<ac_keep<A>...> m_args;
};

// The record of a synchronous call of M: the caller waits, so its arguments
// are used in place; the result byte goes back through tag_ac_sync.
template <auto M>
struct tag_ac_sync_call;
template <class C, class... A, bool (C::*M)(A...)>
struct tag_ac_sync_call<M> : tag_ac_sync {
    tag_ac_sync_call(const char* pszName, C* pTarget, A... a)
        : tag_ac_sync(pszName, &Execute, static_cast<void*>(pTarget)), m_args(a...) {}
    static void Execute(tag_ac_base* pRec) {
        auto* self = static_cast<tag_ac_sync_call*>(pRec);
        C* target = static_cast<C*>(self->m_pTarget);
        bool ok = std::apply([target](auto&&... a) { return (target->*M)(a...); }, self->m_args);
        self->Answer(ok ? 1 : 0);
    }
    std::tuple<A...> m_args;
};

// Request records, one per posted request (kinds "async" and "sync" of
// requests.def).
#define IMENGINE_RECORD_async(Name) using tag_ac_##Name = tag_ac_call<&IIMEngine::Name>;
#define IMENGINE_RECORD_sync(Name) using tag_ac_##Name = tag_ac_sync_call<&IIMEngine::Name>;
#define IMENGINE_RECORD_async_self(Name) IMENGINE_RECORD_async(Name)
#define IMENGINE_RECORD_sync_self(Name) IMENGINE_RECORD_sync(Name)
#define IMENGINE_RECORD_now(Name)
#define IMENGINE_RECORD_own(Name)
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) IMENGINE_RECORD_##kind(Name)
#include "engine/api/requests.def"
#undef IMENGINE_RECORD_async
#undef IMENGINE_RECORD_sync
#undef IMENGINE_RECORD_async_self
#undef IMENGINE_RECORD_sync_self
#undef IMENGINE_RECORD_now
#undef IMENGINE_RECORD_own

// Save with its sync flag set.
using tag_ac_SaveSync = tag_ac_sync_call<&IIMEngine::Save>;

class CIMEngine : public IIMEngine,
                  public CMsgProcSafe,
                  public IServerPushMsgSink,
                  public IServerSysMsgSink,
                  public IServerOldSysMsgSink,
                  public IServerPushCCMsgSink {
public:
    CIMEngine();
    ~CIMEngine() override;
    CIMEngine(const CIMEngine&) = delete;
    CIMEngine& operator=(const CIMEngine&) = delete;

    // Replaces the component faces; null members restore the engine's own.
    void SetParts(const tag_engine_parts& parts);
    const tag_engine_parts& GetParts() const { return m_parts; }

    // IIMEngine (requests.def). The "async" and "sync" requests hand over to
    // the core thread and run RunName there; the others are written by hand;
    // all in imengine.cpp.
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) ret Name params override;
#include "engine/api/requests.def"

    // CMsgProc: runs posted request records.
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    // IServerPushMsgSink: a registered push, passed on as tag_st_server_push.
    void OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                         IZRCmdCodec** ppCodec) override;
    // IServerSysMsgSink: a registered system message, passed on as tag_st_sysmsg.
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;
    // IServerOldSysMsgSink: passed on as tag_st_oldsysmsg.
    void OnOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg) override;
    // IServerPushCCMsgSink: passed on as tag_sysmsg_ccmsg.
    void OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_ccmsg_rs* pMsg) override;
    // The end of a signature update asked by UpdateSignature.
    void OnUpdateSignature(bool bSuccess);

private:
    // The work of the "async" and "sync" requests on the core thread
    // (requests.def; written in imengine.cpp).
#define IMENGINE_RUN_async(ret, Name, params) ret Run##Name params;
#define IMENGINE_RUN_sync(ret, Name, params) ret Run##Name params;
#define IMENGINE_RUN_async_self(ret, Name, params)
#define IMENGINE_RUN_sync_self(ret, Name, params)
#define IMENGINE_RUN_now(ret, Name, params)
#define IMENGINE_RUN_own(ret, Name, params)
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) IMENGINE_RUN_##kind(ret, Name, params)
#include "engine/api/requests.def"
#undef IMENGINE_RUN_async
#undef IMENGINE_RUN_sync
#undef IMENGINE_RUN_async_self
#undef IMENGINE_RUN_sync_self
#undef IMENGINE_RUN_now
#undef IMENGINE_RUN_own

    template <class Rec, class... A>
    bool Post(const char* pszName, A&&... a);
    template <class Rec, class... A>
    bool Call(const char* pszName, A&&... a);
    // The request's component does not exist in this build: logs; false.
    bool Missing(const char* pszRequest, const char* pszComponent);

    tag_engine_parts m_parts;
    tag_engine_parts m_ownParts;
    // A save posted to the core thread, not started yet, with no other
    // request posted after it: a save asked for now is served by it, since
    // it runs after every change made or posted so far. The lock keeps the
    // mark and the order of the posts together.
    std::mutex m_saveLock;
    bool m_bSaveWaiting = false;
    uint64_t m_u64SaveCloses = 0;  // the core queue's closes when it was posted
};

// The engine object, made on first use.
CIMEngine* GetIMEngine();
