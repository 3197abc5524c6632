#pragma once
// CExtCmdHelper: relays raw client/server commands composed outside the
// engine (the video-call handshakes, command 436): the caller's bytes go out
// as the body of the caller's command, and the reply body, a time-out or a
// refusal comes back as IIMNotify::OnSendCSCmdResult, or to the result sink
// the sender named. It also hands out the account's cached service tickets.
// Core thread only, but for PostCSCmd.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/net/cscodec.h"
#include "engine/net/netsendsink.h"

class IRawCmdResultSink;

// A raw command: the body is sent as it is.
struct tag_pt_xcmd_rq : tag_pt_cs_rq {
    static tag_pt_xcmd_rq* CreateInstance() { return new tag_pt_xcmd_rq(); }
    tag_st_buf bufBody;
    // Hears the outcome instead of the engine's notify object; lives as
    // long as the process.
    IRawCmdResultSink* pResultSink = nullptr;
};

// Its reply: the whole deciphered body.
struct tag_pt_xcmd_rs : tag_pt_cs_rs {
    static tag_pt_xcmd_rs* CreateInstance() { return new tag_pt_xcmd_rs(); }
    tag_st_buf bufBody;
};

class CCmdHelperCodec : public CCmdCodecBase<tag_pt_xcmd_rq, tag_pt_xcmd_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_xcmd_rq* pRq) override;
};

// Outcomes of a raw command, as OnSendCSCmdResult reports them.
enum ERawCmdResult : uint8_t {
    RAWCMD_REPLY = 0,    // the reply body is given
    RAWCMD_TIMEOUT = 1,  // no (readable) reply in time; no reply body
    RAWCMD_NOTSENT = 2,  // the processor refused the request; no reply body
};

// Ticket types of GetCachedTicket.
enum : uint32_t {
    TICKET_KEY4 = 4,     // valid 7,200 s after the last signature update
    TICKET_SIG17 = 17,   // valid 900 s after it
    TICKET_LOGIN37 = 37, // the sign-in's login-info buffer, while not empty
};

// The outcome of one raw command, for a sender inside the engine (core
// thread): the arguments of IIMNotify::OnSendCSCmdResult.
class IRawCmdResultSink {
public:
    virtual ~IRawCmdResultSink() = default;
    virtual void OnRawCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request,
                                const tag_st_buf* pReply, uint8_t cResult) = 0;
};

// Sends a raw command from any thread.
class IRawCmdSender {
public:
    virtual ~IRawCmdSender() = default;
    // The command goes out on the core thread (at once when called there)
    // and its outcome comes to pResult on the core thread. False when it
    // could not be handed to the core thread, or when called there, as
    // SendCSCmd.
    virtual bool PostCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body,
                           IRawCmdResultSink* pResult) = 0;
};

class CExtCmdHelper : public IZRNetSendSink, public IRawCmdSender, public CMsgProc {
public:
    static constexpr uint32_t kSig17MaxAge = 900;
    static constexpr uint32_t kKey4MaxAge = 7200;

    // Sends the body under the command. The caller value is an id of the
    // caller's (never a pointer) and comes back unchanged with the outcome.
    // False when the processor refused the request; that outcome (code 2) is
    // reported all the same. With the no-reply flag nothing is reported
    // for an accepted request.
    // The outcome goes to pResult when one is given.
    bool SendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply,
                   IRawCmdResultSink* pResult = nullptr);
    bool PostCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body,
                   IRawCmdResultSink* pResult) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

    // A copy of a cached ticket; false (out untouched) when it is too old,
    // empty or of another type. The age is taken from the last signature
    // update in unsigned 32-bit seconds, so an update time in the future
    // counts as too old.
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType);

private:
    CCmdHelperCodec m_codec;
};

CExtCmdHelper* GetExtCmdHelper();
