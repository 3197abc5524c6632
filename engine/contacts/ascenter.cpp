/*
 * Connects the contacts parts to the session and to incoming and outgoing messages. InitContacts
 * installs the hooks and makes the single CAssistantCenter the receiver of session and message
 * events; its handlers then drive the buddy engine, group hooks, info center and recent contacts.
 * Login starts the periodic work, while going offline or losing the network stops it through one
 * shared routine. CNetMonitor closes the loop: it remembers the local address at login and calls
 * asNetBroken when that address changes.
 */
#include "engine/contacts/ascenter.h"

#include <map>

#include "engine/base/log.h"
#include "engine/base/rwlock.h"
#include "engine/base/utils.h"
#include "engine/contacts/contactsiface.h"
#include "engine/contacts/datareport.h"
#include "engine/contacts/imagetf.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/recentcomm.h"
#include "engine/contacts/remark.h"
#include "engine/core/imcore.h"
#include "engine/core/imnotify.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"
#include "platform/os/netaddr.h"

namespace {

constexpr const char* kModule = "AsCenter";
constexpr const char* kNetModule = "NetMonitor";

// True for a message whose only element is a shake. Such messages are not stored by AddMsg, but
// they still move the contact up in the recent list. The size is tested first, so an empty message
// is not indexed.
bool IsLoneShake(const ZRMSG::tagMsgPacket* p) {
    return p->arElems.size() == 1 && p->arElems[0]->dwKind == MSG_ELEM_SHAKE;
}

// The recent contacts and data reports of this layer behind their hooks.
class CRecentContacts : public IRecentContactsHooks {
public:
    bool AddRecentComm(uint32_t dwUin, uint32_t dwKind, uint32_t dwTime) override {
        return GetRecentCommMgr()->AddRecentComm(dwUin, dwKind, dwTime);
    }
    bool UpdateAll(uint32_t dwValue) override { return GetRecentCommMgr()->UpdateAll(dwValue); }
};

class CDataReports : public IDataReportHooks {
public:
    void Init() override { GetDataReport()->Init(); }
    void Stop() override { GetDataReport()->Stop(); }
};

// Shared by going offline and by a broken network, so a part started in asLoginOK that must end
// with the session belongs here.
void StopSessionParts() {
    GetGroupEngineHooks()->StopEngineTimers();
    GetImageTF()->CancelAll();
    GetNetMonitor()->Stop();
    GetDataReportHooks()->Stop();
}

}  // namespace

CAssistantCenter* GetAssistantCenter() {
    // Created on first use and never deleted, so events arriving while the process shuts down
    // still find it.
    static CAssistantCenter* center = new CAssistantCenter();
    return center;
}

void InitContacts() {
    CBuddyEngine* buddies = GetBuddyEngine();
    GetMsgCenter()->RegisterServerPushSink(CMD_BUDDY_STATUSPUSH, buddies);
    // These calls are made for their effect, with the results dropped: GetNetMonitor, for one,
    // builds its single instance on the first call.
    GetRemark();
    GetImageTF();
    GetNetMonitor();
    // Static because only their addresses are handed over; they have to outlive this call.
    static CRecentContacts recent;
    static CDataReports reports;
    SetRecentContactsHooks(&recent);
    SetDataReportHooks(&reports);
    // The event receivers are set after the hooks, because the handlers reach recent contacts and
    // data reports through them.
    SetSessionEvents(GetAssistantCenter());
    SetMsgCenterEvents(GetAssistantCenter());
}

// ---- session events ----

void CAssistantCenter::asLoginOK(uint32_t dwStatus, uint16_t wInterval, uint32_t) {
    IMLog(2, kModule,
          "asLoginOK,Buddy todo list: 1)UpdateTeam 2)UpdateStatus 3)UpdateBaseInfo(by frist login) 4)StartUpdateStatus "
          "Timer");
    SetLoginServerTime(GetLogin()->GetServerTime());
    GetMsgCenter()->OnSessionStarted();
    CBuddyEngine* buddies = GetBuddyEngine();
    buddies->UpdateTeam();
    buddies->UpdateStatus();
    // The reason kRefreshFirstLogin tells this refresh apart from the ones asGetUinListOK makes
    // once the lists arrive.
    buddies->UpdateBaseInfo(kRefreshFirstLogin);
    buddies->UpdateVasFlag(kRefreshFirstLogin);
    buddies->Start(wInterval);
    buddies->SetSelfStatus(uint16_t(dwStatus));
    // The address read now becomes the one later checks compare with, so a change before login is
    // not reported.
    GetNetMonitor()->Start();
    GetDataReportHooks()->Init();
    // Also lets the server's notices of new files be heard from now on.
    GetImageTF()->ListWaitingFiles();
}

void CAssistantCenter::asSelfChangeStatus(uint16_t wStatus) {
    GetBuddyEngine()->SetSelfStatus(wStatus);
    // Any other status is only passed on; offline also ends the session's periodic work.
    if (wStatus != kUserStatusOffline) return;
    StopSessionParts();
    IMLogFlushNow();
}

void CAssistantCenter::asNetBroken() {
    IMLog(2, kModule, "asNetBroken Stop Login, Change Buddy Status");
    // Login is stopped first and the interface told last, so its handler finds the user offline
    // and the session parts stopped. When CNetMonitor is the caller it has already stopped itself,
    // and stopping it again changes nothing.
    GetLogin()->Stop();
    GetBuddyEngine()->SetSelfStatus(kUserStatusOffline);
    StopSessionParts();
    if (IIMNotify* n = GetIMNotify()) n->OnNetworkBorken();
    IMLogFlushNow();
}

// Keeps a copy until asGetUinListOK joins it with the uin list and clears it, so this has to be
// called before that.
void CAssistantCenter::asUinListBuddies(const std::vector<tag_uinlist_buddy>& buddies) { m_listBuddies = buddies; }

void CAssistantCenter::asGetUinListOK(bool bReceived, const std::vector<uint64_t>& buddies,
                                      const std::vector<uint64_t>& groups, bool bLarge) {
    bool changed = false;
    if (bReceived) {
        // The bytes of each buddy come with the list just before it.
        std::map<uint64_t, const tag_uinlist_buddy*> bytes;
        // The map points into m_listBuddies, which must stay unchanged until the entries are
        // built. If a uin occurs twice, the later one wins.
        for (const tag_uinlist_buddy& b : m_listBuddies) bytes[b.uUin] = &b;
        std::vector<tag_buddy_entry> entries;
        entries.reserve(buddies.size());
        for (uint64_t uin : buddies) {
            tag_buddy_entry e;
            e.uUin = uin;
            // A buddy with no matching bytes is still listed, with the entry's default values.
            if (auto it = bytes.find(uin); it != bytes.end()) {
                e.cUT = it->second->cKind;
                e.cCF = it->second->cFlag;
            }
            entries.push_back(e);
        }
        m_listBuddies.clear();
        GetBuddyEngine()->ResetUinList(entries, changed);
    } else if (buddies.empty()) {
        // Without a received list ResetUinList is not run, so the notice for an empty list is sent
        // from here.
        if (IIMNotify* n = GetIMNotify()) n->OnBuddyListChange();
    }
    // Only ResetUinList can set changed, so a list that was not received always gives the refresh
    // by time. Changes among the groups do not affect the reason.
    const int reason = changed ? kRefreshListChanged : kRefreshByTime;
    if (changed)
        IMLog(2, kModule,
              "asGetUinListOK,Buddy List Change  todo : 1)UpdateLongNickname 2)Force UpdateBaseInfo 3)Force "
              "UpdateRemark");
    else
        IMLog(2, kModule,
              "asGetUinListOK,Buddy List not Change  todo : 1)UpdateLongNickname 2)UpdateBaseInfo(by time) "
              "3)UpdateRemark(by time)");
    CBuddyEngine* engine = GetBuddyEngine();
    engine->UpdateBaseInfo(reason);
    engine->UpdateVasFlag(reason);
    engine->UpdateLongNickname();
    IGroupEngineHooks* group = GetGroupEngineHooks();
    if (bReceived) {
        bool groupsChanged = false;
        group->ResetUinList(groups, bLarge, groupsChanged);
    }
    group->UpdateGroupInfo();
    GetRemark()->UpdateAllUserRemark(reason);
    GetRecentContactsHooks()->UpdateAll(10000);
}

// ---- message events ----

void CAssistantCenter::asGroupMsgSendFail(uint64_t uGroup, bool bMissing) {
    // An ordinary send failure leaves the group alone; it is removed only when reported missing.
    if (!bMissing) return;
    IMLog(2, kModule, "asGroupMsgSendFail, to delete group[%llu]", (unsigned long long)uGroup);
    GetGroupEngineHooks()->DeleteGroup(uGroup);
    // The removed group is the second argument; additions, as in asGroupMsgCome, use the first.
    if (IIMNotify* n = GetIMNotify()) n->OnGroupListChange(0, uGroup);
}

void CAssistantCenter::asGroupMsgCome(ZRMSG::tagMsgPacket* pPacket, uint32_t dwGroupCode, uint8_t cKind,
                                      uint32_t dwInfoSeq, bool& bHandled) {
    if (!pPacket || pPacket->dwKind != 1) return;
    const uint64_t group = pPacket->uReceiverUin;
    tag_group_info* info = GetInfoCenter()->GetGroupInfo(group);
    uint8_t flags = 0;
    uint32_t cardTime = 0, seq = 0;
    if (info) {
        // The fields are copied under the record's lock, and the guard ends before other engines
        // are called. The reference from GetGroupInfo is separate from this lock: every later exit
        // with a non-null info must call UnlockRelease.
        CRWLockGuard r(info->GetLock(), true);
        flags = info->cUFLAG;
        cardTime = info->dwMemCardTime;
        seq = info->dwSEQ;
    }
    // With this bit set the message is marked handled and dropped: it is neither stored nor
    // counted as recent. Flags 0x41 match, 0x21 do not.
    if (info && (flags & 0x40)) {
        info->UnlockRelease();
        bHandled = true;
        return;
    }
    GetInfoCenter()->AddMsg(pPacket);
    // The recent list's kind is one above the packet's: 2 for a group message here, 1 for a buddy
    // message.
    GetRecentContactsHooks()->AddRecentComm(uint32_t(group), pPacket->dwKind + 1, 0);
    IGroupEngineHooks* engine = GetGroupEngineHooks();
    // The message was stored above, so the one that reveals an unknown group is kept. There is no
    // record to release on this path.
    if (!info) {
        IMLog(2, kModule, "asGroupMsgCome Group[%llu] not exist, to add....", (unsigned long long)group);
        engine->AddGroup(group, dwGroupCode, cKind, pPacket->uSenderUin);
        if (IIMNotify* n = GetIMNotify()) n->OnGroupListChange(group, 0);
        return;
    }
    // A card time of 0 asks for the group's information whatever the sequence says. Otherwise only
    // a differing sequence does: stored 7 against 9 in the message updates the base information, 7
    // against 7 does nothing.
    if (cardTime == 0) {
        engine->UpdateAGroupInfo(group, 0);
    } else if (seq != dwInfoSeq) {
        IMLog(2, kModule, "asGroupMsgCome Group[%llu] dwGroupInfoSeq[%u] != [%u],to update...",
              (unsigned long long)group, unsigned(seq), unsigned(dwInfoSeq));
        engine->UpdateAGroupBaseInfo(group, 0);
    }
    info->UnlockRelease();
}

void CAssistantCenter::asBuddyMsgCome(ZRMSG::tagMsgPacket* pPacket, bool bBuddyFlag, uint32_t dwSenderVersion,
                                      uint16_t wValue, const tag_st_buf& block, bool& bHandled, bool bUpdate) {
    if (!pPacket || pPacket->dwKind != 0) return;
    const uint64_t sender = pPacket->uSenderUin;
    CInfoCenter* info = GetInfoCenter();
    // Tested before everything else, so being a buddy or having a session does not let a
    // blacklisted sender through.
    if (info->IsInBlackList(sender)) {
        IMLog(2, kModule, "asBuddyMsgCome recv Blacklist msg ingore [%llu]", (unsigned long long)sender);
        bHandled = true;
        return;
    }
    const bool buddy = info->IsInBuddyList(sender);
    const bool session = GetTempSessionHooks()->HasSession(uint32_t(sender));
    bool known = buddy;
    if (!buddy) {
        // A sender who is not a buddy needs either the caller's flag or an open temporary session;
        // otherwise the message is dropped as handled.
        if (!bBuddyFlag && !session) {
            IMLog(2, kModule, "asBuddyMsgCome recv unkown msg ingore [%llu]", (unsigned long long)sender);
            bHandled = true;
            return;
        }
        known = info->IsInStrangerList(sender);
        // A sender with a temporary session is not added as a stranger.
        if (!known && !session) {
            IMLog(2, kModule, "asBuddyMsgCome Add Stranger [%llu]", (unsigned long long)sender);
            GetBuddyEngine()->AddStranger(sender, dwSenderVersion, wValue, block);
            if (IIMNotify* n = GetIMNotify()) n->OnStrangerListChange(sender, 0);
        }
    }
    // Covers buddies as well as listed strangers. For a stranger just added, known is still false,
    // so the details given to AddStranger are not applied a second time.
    if (known && !session && bUpdate) GetBuddyEngine()->UpdateStrangerInfo(sender, dwSenderVersion, wValue, block);
    if (!IsLoneShake(pPacket)) info->AddMsg(pPacket);
    GetRecentContactsHooks()->AddRecentComm(uint32_t(sender), pPacket->dwKind + 1, 0);
    GetBuddyEngine()->SetTmpOnline(sender);
}

bool CAssistantCenter::asSendMsg(ZRMSG::tagMsgPacket* pPacket, bool& bHandled) {
    if (!pPacket) return false;
    tag_user_info* self = GetInfoCenter()->GetUserInfo(GetSelfUin());
    if (!self) return false;
    int32_t status;
    {
        // The status is copied so that both the lock and the record are released before the
        // message is stored and sent on.
        CRWLockGuard r(self->GetLock(), true);
        status = self->nStatus;
    }
    self->UnlockRelease();
    if (status == kUserStatusOffline) return false;
    // A message that cannot be stored is refused before it touches recent contacts or images. A
    // lone shake skips the store and cannot fail here.
    if (!IsLoneShake(pPacket) && !GetInfoCenter()->AddMsg(pPacket)) return false;
    GetRecentContactsHooks()->AddRecentComm(uint32_t(pPacket->uReceiverUin), pPacket->dwKind + 1, 0);
    GetImageTF()->OnSendMsg(pPacket, bHandled);
    return true;
}

// ---- network monitor ----

CNetMonitor* GetNetMonitor() {
    static CNetMonitor* monitor = new CWeakFinal<CNetMonitor>();
    return monitor;
}

// The system's notices of address and interface changes, on the core
// thread's socket table: the monitor reads the address when one comes instead
// of waking every few seconds to look. It lives as long as its monitor, so a
// check that stops the watch from inside OnRead leaves nothing freed under it.
class CNetMonitor::CAddressWatch : public CSynSocket {
    // Netlink carries whole messages: the table treats it as a datagram socket.
    static constexpr int kDatagram = 17;

public:
    explicit CAddressWatch(CNetMonitor* owner) : CSynSocket(kDatagram), m_owner(owner) {
        m_dwOwnFlags = IMCORE_READS_OWN_END;
    }
    ~CAddressWatch() override { Close(); }

    bool Open() {
        // Dropping an earlier descriptor first lets the same watch be opened again after a stop
        // without leaking it.
        Close();
        m_hSocket = os::OpenAddressChangeWatch();
        if (m_hSocket < 0) return false;
        if (!SetEvents(IMCORE_WANT_READ, IMCORE_WANT_READ)) {
            // Closing here makes IsOpen false, and the false result sends Start to its timer
            // instead.
            Close();
            return false;
        }
        SetIdleDue(IMCORE_IDLE_WHEN_ASKED);
        return true;
    }
    void Close() {
        if (m_hSocket < 0) return;
        // Unregistered before the descriptor is closed, since the system may give the same number
        // to the next file opened. The -1 afterwards makes a second Close do nothing.
        Unregister();
        ::close(m_hSocket);
        m_hSocket = -1;
    }
    bool IsOpen() const { return m_hSocket >= 0; }

    void OnRead() override {
        // When notices can no longer be read, the watch closes itself and the monitor goes over to
        // the timer.
        if (!os::DrainAddressChanges(m_hSocket)) {
            Close();
            m_owner->OnWatchFailed();
            return;
        }
        // Reading is asked for again before Check, because Check may stop the monitor and close
        // this socket; afterwards there would be no descriptor to register.
        SetEvents(IMCORE_WANT_READ, IMCORE_WANT_READ);
        m_owner->Check();
    }
    void OnWrite() override {}
    void OnClose() override {
        // The table let the descriptor go; it is closed here.
        if (m_hSocket >= 0) ::close(m_hSocket);
        m_hSocket = -1;
        m_owner->OnWatchFailed();
    }
    void OnIdle() override { SetIdleDue(IMCORE_IDLE_WHEN_ASKED); }

private:
    CNetMonitor* m_owner;
};

// A null source becomes GetLocalIPv4, and Start compares this pointer to decide whether system
// notices may be used.
CNetMonitor::CNetMonitor(AddressSource source, ISessionEvents* pEvents)
    : m_source(source ? source : &GetLocalIPv4), m_pEvents(pEvents) {}

CNetMonitor::~CNetMonitor() { Stop(); }

uint32_t CNetMonitor::ReadIP() {
    uint32_t ip = 0;
    // A failed read counts as address 0, whatever the source left in ip.
    if (!m_source(ip)) ip = 0;
    return ip;
}

// False while the monitor runs on its timer, so this does not tell whether it is running at all.
bool CNetMonitor::IsListening() const { return m_watch && m_watch->IsOpen(); }

void CNetMonitor::Start() {
    m_dwIP = ReadIP();
    // Address 0 also stands for "stopped", so without an address at login nothing is watched until
    // the next Start.
    if (m_dwIP == 0) return;
    IMLog(4, kNetModule, "Start Check IP Change...CurIP[%s] ", IPv4ToDotted(m_dwIP).c_str());
    // A timer left from an earlier start must not run beside the watch.
    ctimer_kill(this, 0);
    // The system's address changes are heard as they happen; an address given
    // by another source (a test's), or a system with no notices, is read again
    // every kCheckMs.
    if (m_source == &GetLocalIPv4 && IsOnCoreThread()) {
        if (!m_watch) m_watch.reset(new CWeakFinal<CAddressWatch>(this));
        if (m_watch->Open()) return;
    }
    ctimer_set(kCheckMs, this, 0, false);
}

bool CNetMonitor::Stop() {
    ctimer_kill(this, 0);
    if (m_watch) m_watch->Close();
    // Clearing the address is what stops late calls: Check and OnWatchFailed both do nothing while
    // it is 0.
    m_dwIP = 0;
    return true;
}

void CNetMonitor::OnWatchFailed() {
    if (m_dwIP != 0) ctimer_set(kCheckMs, this, 0, false);
}

void CNetMonitor::OnTimer(uint32_t) { Check(); }

void CNetMonitor::Check() {
    if (m_dwIP == 0) return;
    const uint32_t ip = ReadIP();
    // Losing the address altogether reads as 0, which differs from the remembered one and counts
    // as a change.
    if (ip == m_dwIP) return;
    IMLog(4, kNetModule, "Notify IP Change Call asNetBroken,OldIP[%s] --> CurIP[%s]", IPv4ToDotted(m_dwIP).c_str(),
          IPv4ToDotted(ip).c_str());
    // Stopped before the event goes out, so one change is reported once and a handler that starts
    // the monitor again is not undone. The log line comes earlier because Stop clears the old
    // address.
    Stop();
    (m_pEvents ? m_pEvents : GetAssistantCenter())->asNetBroken();
}
