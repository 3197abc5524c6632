#pragma once
// CMsgCenter: the engine's message centre. Send side: buddy messages (CC 11),
// shakes (CC 175) and every CC message of other components leave as relay
// requests (CS 205), numbered with one CC sequence counter; group messages
// leave as CS 2 sub-command 42; replies and time-outs become exactly one
// send result per message. Receive side: the CS processor's push handler.
// Pushes 23 and 206 are acknowledged, filtered for repeats, and either shown
// (buddy, shake and group messages) or handed to the sink registered for
// their sub-command; push 128 goes to the old system-message sinks
// (unacknowledged), push 129 to the push sinks, CC messages of other
// components to the CC sinks.
//
// Nothing is acknowledged before it is stored. A message that is kept in the
// history is shown and acknowledged once its msg.db transaction has been
// committed (a failed commit shows and acknowledges none of it, so the
// server sends it again). Message pushes that arrive before the account's
// msg.db is open (its key is still being unsealed) wait here, in arrival
// order and bounded, and are taken once it opens; a push that finds the wait
// full is left unacknowledged for the server to send again. A message that
// comes again after its row was stored (a resend after a crash, when the
// repeat filter has forgotten it) is acknowledged and neither stored nor
// shown again.
//
// Registrations: one sink per key for system messages, old system messages
// and pushes; a later engine registration replaces an earlier one. The
// shell's registrations (through the engine object) never displace an
// engine component: for a key an engine sink holds, the shell's sink is
// chained after it and both hear the message. Built-in keys (the buddy and
// group message sub-commands) are never handed to a sink.
//
// Core thread only. Log module "MsgCenter".
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/contacts/msgcodec.h"
#include "engine/core/dupfilter.h"
#include "engine/core/sysmsgsink.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"

// Who a registration comes from.
enum class EMsgSinkOwner { kEngine, kShell };

class CMsgCenter : public IServerPushMsgSink, public IZRNetSendSink {
public:
    CMsgCenter();
    ~CMsgCenter() override;
    CMsgCenter(const CMsgCenter&) = delete;
    CMsgCenter& operator=(const CMsgCenter&) = delete;

    // ---- sending ----
    // The engine's SendMsg: the fan-out's pre-send step, then by kind. False:
    // refused before anything was sent, and no result has been raised (the
    // caller reports it). True: exactly one OnSendMsgResult follows (or the
    // packet went to another centre, which reports it).
    bool SendMsg(ZRMSG::tagMsgPacket* pPacket);
    // The same without the pre-send step (for the centres that uploaded first).
    bool SendMsgPacket(ZRMSG::tagMsgPacket* pPacket);
    bool SendBuddyMsg(ZRMSG::tagMsgPacket* pPacket);
    bool SendShakeMsg(ZRMSG::tagMsgPacket* pPacket);
    bool SendGroupMsg(ZRMSG::tagMsgPacket* pPacket);
    // Sends a CC message as a relay request; the packet (or null) is the one
    // whose result is reported.
    bool SendCCMsg(tag_pt_cc_rq* pRq, ZRMSG::tagMsgPacket* pPacket);

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

    // ---- receiving ----
    // IServerPushMsgSink: the CS processor's push handler.
    void OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                         IZRCmdCodec** ppCodec) override;
    // A new session with the server began (a sign-in succeeded): the pushes
    // of the earlier one are forgotten, as the server numbers the new one's
    // from its start again.
    void OnSessionStarted();
    // A buddy system message (also for temporary-session messages once their
    // signature is checked).
    void OnBuddyMsg(tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_rs* pMsg);

    // ---- registrations ----
    // On the core thread, or at start-up before any push can arrive.
    // False (logged) for a built-in key or a null sink.
    bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink,
                            EMsgSinkOwner owner = EMsgSinkOwner::kEngine);
    bool RegisterOldSysMsgSink(uint16_t wOldSubCmd, IServerOldSysMsgSink* pSink,
                               EMsgSinkOwner owner = EMsgSinkOwner::kEngine);
    bool RegisterServerPushSink(uint16_t wCmd, IServerPushMsgSink* pSink,
                                EMsgSinkOwner owner = EMsgSinkOwner::kEngine);
    // Any number per CC command; the same sink twice counts once.
    bool RegisterServerPushCCMsgSink(uint16_t wCCCmd, IServerPushCCMsgSink* pSink);

    // Built-in sub-commands: buddy (9, 10, 97, 120, 166, 167) and group (32, 43, 82) messages.
    static bool IsBuiltInSysMsg(uint16_t wSubCmd);
    // Whether a sub-command shows its message and whether the server sent it
    // as a buddy message (innerCmd: the URL form's inner command).
    static bool CheckBuddyMsgCmd(uint16_t wSubCmd, uint16_t wInnerCmd, bool& bBuddyFlag);
    // The CC sequence counter's current value (0 before the first CC message).
    static uint16_t CurrentCCSeq();

    // Acknowledgements held for the commit of the stored messages (tests).
    size_t HeldAckCount() const { return m_heldAcks.size(); }
    // Message pushes waiting for msg.db to open (tests).
    size_t WaitingPushCount() const { return m_waitDb.size(); }
    // The most message pushes, and bytes of their bodies, that wait for msg.db.
    static constexpr size_t kMaxWaitingPushes = 512;
    static constexpr size_t kMaxWaitingBytes = 1u << 20;

    // Requests go to the engine's CS processor unless a sender is set (tests).
    void SetSender(IZRCSSender* pSender) { m_pSender = pSender; }
    // Makes the centre the engine's CS processor's push handler (again).
    void InstallPushHandler();

private:
    // The engine's sink of a key and the shell's chained after it.
    template <class Sink>
    struct tag_sink_slot {
        Sink* pEngine = nullptr;
        Sink* pShell = nullptr;
    };
    template <class Sink>
    bool Register(std::map<uint16_t, tag_sink_slot<Sink>>& map, uint16_t key, Sink* pSink, EMsgSinkOwner owner,
                  const char* what);

    void OnSysMsg(tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply, IZRCmdCodec** ppCodec);
    void OnOldSysMsg(tag_pt_cs_svrpush* pPush);
    void OnGroupMsg(tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_rs* pMsg);
    void OnShakeMsg(uint16_t wSubCmd, bool bBuddyFlag, tag_pt_sysmsg_ccmsg_rs* pCC);
    void DeliverBuddyMsg(ZRMSG::tagMsgPacket* pPacket, bool bBuddyFlag, tag_pt_sysmsg_ccmsg_rs* pCC);
    // The repeat filter, except for a message whose store failed: its repeat
    // is taken once more.
    bool IsRepeat(uint8_t cKind, uint32_t dwUin, uint32_t dwFirst, uint32_t dwSecond);
    // Raises the message-came notification, after the commit when the message waits for one.
    void Show(ZRMSG::tagMsgPacket* pPacket);
    void ShowNow(std::vector<ZRMSG::tagMsgPacket*>& packets);
    // Holds a push's acknowledgement until the stored messages are committed.
    void HoldAck(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pAck);
    void OnMsgsCommitted(bool bCommitted);
    // Whether a system message carries a message that may be stored (buddy, group, temporary session).
    static bool StoresItsMessage(uint16_t wSubCmd);
    // Keeps a push for the opening of msg.db; false when the wait is full.
    bool WaitForMsgDb(tag_pt_cs_svrpush* pPush);
    void OnAccountOpened();
    void TakeWaitingPushes();
    // Black list and contact check of a sender whose CC message goes to the CC sinks.
    bool SenderMayReachSinks(uint32_t dwUin, bool bBuddyFlag);
    IZRCSSender* Sender() { return m_pSender ? m_pSender : GetCSSender(); }
    void DispatchSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg);
    void DispatchOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg);
    void DispatchServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                               IZRCmdCodec** ppCodec);

    CSysMsgCodec m_sysMsgCodec;
    COldSysMsgCodec m_oldSysMsgCodec;
    CSysMsg_CCMsg_Codec m_ccMsgInSysMsgCodec;
    CSysMsg_CCMsg_URL_Codec m_ccMsgUrlCodec;
    CCcMsgCodec m_ccMsgCodec;
    CCcShakeMsgCodec m_ccShakeCodec;
    CCsRelayCodec m_relayCodec;
    CGroupMsgDecoder m_groupDecoder;
    CCsGroupMsgCodec m_groupCodec;
    CCmdSeqFilter m_filter;
    // The server's own system-message pushes, by (sender, push command, push
    // sequence): the server numbers a session's pushes afresh, so what one
    // session saw says nothing of the next one's.
    CCmdSeqFilter m_sessionPushFilter;
    IZRCSSender* m_pSender = nullptr;
    std::map<uint16_t, tag_sink_slot<IServerSysMsgSink>> m_sysMsgSinks;
    std::map<uint16_t, tag_sink_slot<IServerOldSysMsgSink>> m_oldSysMsgSinks;
    std::map<uint16_t, tag_sink_slot<IServerPushMsgSink>> m_pushSinks;
    std::map<uint16_t, std::set<IServerPushCCMsgSink*>> m_ccSinks;

    // What the filter was told of the push being handled (taken again when its store fails).
    struct tag_seen_key {
        uint8_t cKind;  // 0 command triple, 1 group message
        uint32_t dwUin, dwFirst, dwSecond;
        bool operator<(const tag_seen_key& o) const;
    };
    struct tag_held_ack {
        uint16_t wCmd, wSeq;
        tag_pt_cs_rq* pAck;
        std::vector<tag_seen_key> keys;
        std::vector<ZRMSG::tagMsgPacket*> shows;  // one reference each
    };
    std::vector<tag_seen_key> m_pushKeys;
    // Messages of the push being handled that are shown with its commit (one reference each).
    std::vector<ZRMSG::tagMsgPacket*> m_pushShows;
    std::vector<tag_held_ack> m_heldAcks;
    std::set<tag_seen_key> m_retake;

    // Pushes that came before msg.db opened, oldest first (one reference each).
    std::deque<tag_pt_cs_svrpush*> m_waitDb;
    size_t m_waitDbBytes = 0;
    bool m_bTakingWaiting = false;
    bool m_bTakePosted = false;
};

// The engine's message centre, made on first use (core thread) and kept for
// the process. Making it installs it as the CS processor's push handler and
// registers the sign-in component for the kick-out (sub-command 48).
CMsgCenter* GetMsgCenter();
