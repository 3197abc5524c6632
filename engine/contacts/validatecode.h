#pragma once
// CValidateCode gets validate codes from the server and checks a user's
// answer to one (command 174). A code is named by the uin it concerns and a
// 16-bit type; the server answers a get with a picture, a text or a token
// (type 10 is the digit signature of temporary sessions), and a correct
// check with a key for the request it guards.
//
// Each owner (the engine object, the temporary sessions, the add-buddy
// component) keeps a CValidateCode of its own, made as
// CWeakFinal<CValidateCode>. Results go to the sink passed with the
// request, or to the engine's notify object when none was passed.
//
// One request per (uin, type, get or check) is on the wire at a time. An
// owner asking again while it runs waits for that request: once when the
// same owner and sink ask twice, and every other owner that asks hears the
// result too. A request that goes without reply or time-out (a stopped
// connection) tells every owner still alive of a failure. Core thread only.
// Log module "ValidateCode".
#include <cstdint>

#include "engine/base/records.h"
#include "engine/contacts/validatecode_codec.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"

// Type of the validate code of an add-buddy request.
constexpr uint32_t kValidateTypeAddBuddy = 1;
// Type of the digit signature of a temporary session.
constexpr uint32_t kValidateTypeDigitSig = 10;

class CValidateCodeSink {
public:
    virtual ~CValidateCodeSink() = default;
    // The picture or token of a get, or the text of a get answered with a text.
    virtual void OnGetValidateCode(bool bSuccess, const tag_st_buf& data, const tag_st_stru16& text, uint64_t uUin,
                                   uint32_t dwType, tag_st_obj* pAttach) = 0;
    virtual void OnCheckValidateCode(bool bSuccess, const tag_st_buf& key, uint64_t uUin, uint32_t dwType,
                                     tag_st_obj* pAttach) = 0;
};

class CValidateCode : public IZRNetSendSinkSafe {
public:
    CValidateCode() = default;
    CValidateCode(const CValidateCode&) = delete;
    CValidateCode& operator=(const CValidateCode&) = delete;

    // True when sent or joined to the request on its way; false when it
    // cannot be sent (nothing is reported then). The attachment comes back
    // with the result (a reference is held until then).
    bool GetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach, CValidateCodeSink* pSink);
    bool CheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text, const tag_st_stru16& key,
                           tag_st_obj* pAttach, CValidateCodeSink* pSink);

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

    // Requests go to the engine's CS processor unless a sender is set (tests).
    void SetSender(IZRCSSender* pSender) { m_pSender = pSender; }

private:
    friend struct tag_pt_validatecode_rq;

    bool Request(uint8_t cSubCmd, uint64_t uUin, uint32_t dwType, const tag_st_stru16* pText,
                 const tag_st_stru16* pKey, tag_st_obj* pAttach, CValidateCodeSink* pSink);
    // The request of the same (uin, type, sub-command) on the wire, with a reference; null when none.
    tag_pt_validatecode_rq* FindPending(uint64_t u64UserValue);
    IZRCSSender* Sender() { return m_pSender ? m_pSender : GetCSSender(); }
    // Tells every waiter of the request the outcome once (a null reply: failure).
    static void TellWaiters(tag_pt_validatecode_rq* pRq, const tag_pt_validatecode_rs* pRs);
    // One waiter's result, while its owner lives.
    void Tell(const tag_pt_validatecode_rq::tag_waiter& w, const tag_pt_validatecode_rq& rq,
              const tag_pt_validatecode_rs* pRs);

    CValidateCodeCodec m_codec;
    IZRCSSender* m_pSender = nullptr;
};
