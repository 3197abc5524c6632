#pragma once
// The engine events that concern several components, and their fan-out.
//
// CAssistantCenter runs, in a fixed order, what the buddy engine, remarks,
// groups, recent contacts, data reports and the media dispatcher do when the
// sign-in succeeds, the own status changes, the network breaks, the uin list
// arrives (the session's events, engine/signin/session.h), and when a
// message arrives or is about to leave (the message centre's events,
// msgcenterevents.h). CNetMonitor watches the local IPv4 address while
// signed in and reports a change as a broken network. Core thread only.
// Log modules "AsCenter" and "NetMonitor".
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/contacts/buddyengine.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/core/msgqueue.h"
#include "engine/signin/session.h"

class CAssistantCenter : public ISessionEvents, public IMsgCenterEvents {
public:
    // ISessionEvents
    void asLoginOK(uint32_t dwStatus, uint16_t wInterval, uint32_t dwValue) override;
    void asSelfChangeStatus(uint16_t wStatus) override;
    void asNetBroken() override;
    void asUinListBuddies(const std::vector<tag_uinlist_buddy>& buddies) override;
    void asGetUinListOK(bool bReceived, const std::vector<uint64_t>& buddies, const std::vector<uint64_t>& groups,
                        bool bLarge) override;

    // IMsgCenterEvents
    bool asSendMsg(ZRMSG::tagMsgPacket* pPacket, bool& bHandled) override;
    void asBuddyMsgCome(ZRMSG::tagMsgPacket* pPacket, bool bBuddyFlag, uint32_t dwSenderVersion, uint16_t wValue,
                        const tag_st_buf& block, bool& bHandled, bool bUpdate) override;
    void asGroupMsgCome(ZRMSG::tagMsgPacket* pPacket, uint32_t dwGroupCode, uint8_t cKind, uint32_t dwInfoSeq,
                        bool& bHandled) override;
    void asGroupMsgSendFail(uint64_t uGroup, bool bMissing) override;

private:
    // The bytes of the buddies of the list that asGetUinListOK hands on.
    std::vector<tag_uinlist_buddy> m_listBuddies;
};

CAssistantCenter* GetAssistantCenter();

class CNetMonitor : public CTimerSinkSafe {
public:
    static constexpr uint32_t kCheckMs = 5000;
    // Reads the local IPv4 address (network order); false or 0 when there is none.
    using AddressSource = bool (*)(uint32_t& out);

    // Null arguments: the system's address and the engine's fan-out.
    explicit CNetMonitor(AddressSource source = nullptr, ISessionEvents* pEvents = nullptr);
    ~CNetMonitor() override;
    CNetMonitor(const CNetMonitor&) = delete;
    CNetMonitor& operator=(const CNetMonitor&) = delete;

    void Start();
    bool Stop();
    bool IsWatching() const { return m_dwIP != 0; }
    uint32_t WatchedIP() const { return m_dwIP; }

    void OnTimer(uint32_t dwTimerId) override;
    // True while the system's notices of address changes are listened to
    // (the system's address, a notice descriptor to be had); otherwise the
    // address is read again every kCheckMs.
    bool IsListening() const;

private:
    class CAddressWatch;
    uint32_t ReadIP();
    // Reads the address again and reports a change.
    void Check();
    // The notices stopped: the address is read on the timer from now on.
    void OnWatchFailed();

    AddressSource m_source;
    ISessionEvents* m_pEvents;
    uint32_t m_dwIP = 0;
    std::unique_ptr<CAddressWatch> m_watch;
};

CNetMonitor* GetNetMonitor();

// Makes the buddy engine, remarks, the media dispatcher and the fan-out, and
// installs the fan-out as the session's and the message centre's events and
// the buddy engine as the receiver of push 129. Called once by the engine
// object while it starts.
void InitContacts();
