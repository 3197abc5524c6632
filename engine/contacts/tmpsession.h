#pragma once
// CTempSession: messages to users who are neither buddies nor strangers go
// through a temporary session with them. A session holds two signatures
// the server hands out: the C2C signature (fetched through the group or
// discussion the contact came from, or through an outside signature that
// came with the message) and the digit signature (validate code type 10).
// Once both are held, messages leave as command 226. Incoming session
// messages (system messages 140 and 141) carry a signature block; the
// session is learned from it and the message handed to the message centre.
//
// Every message taken ends in exactly one outcome: the send result of its
// packet, or for a CC message of another component the reply or time-out
// at its reply receiver. Messages that arrive while a signature is being
// fetched wait in the session's queue, in order, and leave when both are
// held; a failed signature fails the queue. A 226 answered "signature
// stale" (8, 9) fetches a new C2C signature and goes out once more.
//
// Core thread only. One instance (GetTempSession). Log module "CTempSession".
#include <cstdint>
#include <deque>
#include <map>

#include "engine/base/inforecords.h"
#include "engine/contacts/contactsiface.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/contacts/tmpsession_codecs.h"
#include "engine/contacts/validatecode.h"
#include "engine/core/sysmsgsink.h"
#include "engine/core/weakref.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"
#include "engine/storage/sessionstores.h"

class CMsgCenter;
struct CTmpSessionJob;

class CTempSession : public IZRNetSendSinkSafe,
                     public IServerSysMsgSink,
                     public CValidateCodeSink,
                     public IMsgTempSession,
                     public ITempSessionHooks,
                     public ITempSessionLink {
public:
    using CCodec4SigMsg = CTmpSessionSigMsgCodec;
    using CCodec4SendMsg = CTmpSessionSendMsgCodec;
    using CCodec4SigGet = CTmpSessionSigGetCodec;
    using CCodec4SigGet4Web = CTmpSessionSigGet4WebCodec;
    using CCodec4InfoPack = CTmpSessionInfoPackCodec;
    using ssn_extinfo = tag_tmpssn_extinfo;

    // Messages waiting in one session at most; more are failed at once.
    static constexpr size_t kMaxQueued = 64;
    // Days a saved session with an outside signature stays worth keeping.
    static constexpr uint32_t kKeepSeconds = 604800;

    enum : int32_t { kSigNone = 0, kSigRequested = 1, kSigHeld = 2, kSigFailed = -1 };

    struct ssn_info {
        uint32_t uin = 0;
        bool exists = false;
        int32_t nDigitState = kSigNone;
        int32_t nC2CState = kSigNone;
        uint8_t cPS = 0;
        uint8_t cVER = 0;
        uint8_t cSIT = 0;
        uint8_t cCT = 0;
        uint32_t dwSVT = 0;
        int32_t nEXP = 0;
        uint32_t dwRB = 0;
        tag_st_buf bufC2C;
        tag_st_buf bufInfo;
        ssn_extinfo ext;
        tag_st_buf bufDigit;
        tag_st_buf bufZRS;
        // Messages waiting for the signatures (one reference each).
        std::deque<CTmpSessionJob*> queue;
        uint32_t dwGen = 0;  // tells a new entry of the uin from an erased one
    };

    CTempSession() = default;
    ~CTempSession() override;
    CTempSession(const CTempSession&) = delete;
    CTempSession& operator=(const CTempSession&) = delete;

    // Registers for system messages 140, 141, 31 and 79 (31 and 79 are
    // taken and ignored; 39, ignored as well, stays with the group engine).
    void Register(CMsgCenter* pCenter);
    // Requests go to the engine's CS processor unless a sender is set; the
    // messages go to the engine's message centre unless one is set (tests).
    void SetSender(IZRCSSender* pSender) {
        m_pSender = pSender;
        m_validate.SetSender(pSender);
    }
    void SetMsgCenter(CMsgCenter* pCenter) { m_pCenter = pCenter; }

    // IMsgTempSession: true when the session took the message (its outcome
    // follows exactly once); false, with nothing raised, for a message
    // without packet to a uin without session.
    bool SendMsg(uint64_t uPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket) override;
    bool SendRelay(uint64_t uPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket,
                   tag_pt_cc_rq* pRq) override;

    // IServerSysMsgSink
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;
    // CValidateCodeSink
    void OnGetValidateCode(bool bSuccess, const tag_st_buf& data, const tag_st_stru16& text, uint64_t uUin,
                           uint32_t dwType, tag_st_obj* pAttach) override;
    void OnCheckValidateCode(bool, const tag_st_buf&, uint64_t, uint32_t, tag_st_obj*) override {}
    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // ITempSessionHooks
    bool HasSession(uint32_t dwUin) override;
    void DeleteSession(uint32_t dwUin) override { RemoveSession(dwUin); }
    // ITempSessionLink
    bool SaveSessions(CInfoSession& store) override;
    bool LoadSessions(CInfoSession& store) override;

    // 1: the session rests on an outside signature; 2: it came through a
    // group; 3: through a discussion. False without a session (or another source).
    bool GetTempSessionType(uint64_t uUin, uint32_t& dwType);
    // Forgets the session; its waiting messages fail.
    void RemoveSession(uint32_t dwUin);
    // The session of a uin (null when none), for inspection.
    const ssn_info* FindSession(uint32_t dwUin) const;

private:
    friend struct CTmpSessionSigTicket;

    IZRCSSender* Sender() { return m_pSender ? m_pSender : GetCSSender(); }
    IZRNetSendSink* Sink() { return static_cast<IZRNetSendSink*>(this); }
    ssn_info* Find(uint32_t dwUin);
    bool Take(uint32_t dwPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket, tag_pt_cc_rq* pRq);
    // Sends what waits once both signatures are held, else fetches what is
    // missing; an entry whose fetch cannot be sent is erased (false).
    bool Pump(ssn_info& s);
    bool RequestDigitSig(ssn_info& s);
    bool RequestC2CSig(ssn_info& s);
    void SendOne(ssn_info& s, CTmpSessionJob* pJob);
    // Fails the waiting messages and keeps the entry.
    static void FailQueue(ssn_info& s);
    void Erase(uint32_t dwUin);
    // A C2C request ended without a signature.
    void OnC2CFailed(uint32_t dwUin, uint32_t dwGen);
    void OnC2CReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq);
    void On226Reply(tag_pt_tmpssn_rs_sendmsg* pRs, tag_pt_tmpssn_rq_sendmsg* pRq);
    void OnSigMsg(tag_pt_sysmsg_rs* pMsg);
    void Deliver(tag_pt_sysmsg_rs* pMsg, const tag_st_buf& ccMessage);

    CCodec4SigMsg m_sigMsgCodec;
    CCodec4SendMsg m_sendMsgCodec;
    CCodec4SigGet m_sigGetCodec;
    CCodec4SigGet4Web m_sigGet4WebCodec;
    CCodec4InfoPack m_infoPackCodec;
    std::map<uint32_t, ssn_info> m_sessions;
    CWeakFinal<CValidateCode> m_validate;
    IZRCSSender* m_pSender = nullptr;
    CMsgCenter* m_pCenter = nullptr;
    uint32_t m_dwNextGen = 1;
};

// The engine's temporary sessions, made on first use (core thread) and kept
// for the process. Making them registers them with the message centre and
// installs them as the centre's temporary sessions, as the contacts'
// session hooks and as the session store's link.
CTempSession* GetTempSession();
