#pragma once
// What the message centre hands to the components around it, and the
// receivers other components register with it.
//
// - IMsgCenterEvents: the engine-events fan-out's message handlers (the
//   buddy engine's assistant centre implements them and installs itself with
//   SetMsgCenterEvents). While none is installed, messages are sent and shown
//   as they are.
// - IMsgTempSession: the temporary sessions' send side, for messages to a uin
//   in neither the buddy nor the stranger list (SetMsgTempSession). While
//   none is installed such a message is refused. Whether a session exists
//   is asked through ITempSessionHooks (engine/contacts/contactsiface.h).
// - The sink interfaces of old system messages and of CC messages; system
//   messages use IServerSysMsgSink (engine/core/sysmsgsink.h), pushes
//   IServerPushMsgSink (engine/net/csprocessor.h).
// Core thread only.
#include <cstdint>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"
#include "engine/contacts/msgcodec.h"

class IMsgCenterEvents {
public:
    virtual ~IMsgCenterEvents() = default;
    // Before a message leaves: false refuses it (nothing is sent); handled:
    // another centre took the packet and sends it later (SendMsgPacket).
    virtual bool asSendMsg(ZRMSG::tagMsgPacket* pPacket, bool& bHandled) = 0;
    // A buddy or shake message came; handled: it is not shown.
    virtual void asBuddyMsgCome(ZRMSG::tagMsgPacket* pPacket, bool bBuddyFlag, uint32_t dwSenderVersion,
                                uint16_t wValue, const tag_st_buf& block, bool& bHandled, bool bUpdate) = 0;
    // A group message came; handled: it is not shown.
    virtual void asGroupMsgCome(ZRMSG::tagMsgPacket* pPacket, uint32_t dwGroupCode, uint8_t cKind,
                                uint32_t dwInfoSeq, bool& bHandled) = 0;
    // A group message was refused by the server; missing: the group is gone.
    virtual void asGroupMsgSendFail(uint64_t uGroup, bool bMissing) = 0;
};

class IMsgTempSession {
public:
    virtual ~IMsgTempSession() = default;
    // The relay body in its temporary-session form. True when the session
    // took the message: its one send result then comes from the session
    // (success or failure). False only when it refused before taking it and
    // raised nothing.
    virtual bool SendMsg(uint64_t uPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket) = 0;
    // The same with the CC request: a CC message of another component (no
    // packet) completes at the request's reply receiver.
    virtual bool SendRelay(uint64_t uPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket,
                           tag_pt_cc_rq* /*pRq*/) {
        return SendMsg(uPeer, body, pPacket);
    }
};

// Null uninstalls.
void SetMsgCenterEvents(IMsgCenterEvents* pEvents);
IMsgCenterEvents* GetMsgCenterEvents();
void SetMsgTempSession(IMsgTempSession* pSession);
IMsgTempSession* GetMsgTempSession();

class IServerOldSysMsgSink {
public:
    virtual ~IServerOldSysMsgSink() = default;
    virtual void OnOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg) = 0;
};

class IServerPushCCMsgSink {
public:
    virtual ~IServerPushCCMsgSink() = default;
    virtual void OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_ccmsg_rs* pMsg) = 0;
};
