#pragma once
// CSelfInfoEngine: sets the signed-in user's long nickname, keeps the
// account's service signatures fresh (command 209) and builds the own
// web-login address. Components that need a fresh signature ask
// UpdateSignature with their CUpdateSignatureSink and go on when it reports
// success. Core thread only; a single instance made by GetSelfInfoEngine.
#include <cstdint>
#include <set>
#include <string>

#include "engine/base/records.h"
#include "engine/contacts/selfinfo_codecs.h"
#include "engine/net/netsendsink.h"

// Told once how the signature update it asked for ended (core thread).
class CUpdateSignatureSink {
public:
    virtual ~CUpdateSignatureSink() = default;
    virtual void OnUpdateSignature(bool bSuccess) = 0;
};

// ---- web-login addresses ----

// The host of the own and the groups' web-login pages (the engine
// configuration's web-login server): letters, digits, '.', '-' and an
// optional ":port"; anything else is refused (false) and the host kept.
// Any thread.
bool IsWebLoginHost(const char* host);
bool SetWebLoginHost(const char* host);
std::string GetWebLoginHost();
// "https://" + host, or "http://" + host for a server on this machine (an
// IPv4 address in 127.0.0.0/8 or "localhost"): the pages of the service are
// reached over TLS, a loopback stand-in speaks plain HTTP.
std::string WebLoginOrigin(const std::string& host);
// WebLoginOrigin(host) + "/yloid?sid=5&ptlang=2052&clientuin=UIN&clientkey=HEX":
// false when a part is missing or the address would pass 511 characters (it
// is never cut short).
bool BuildMyWebLoginUrl(const std::string& host, uint64_t uin, const tag_st_stru16& keyHex, tag_st_stru16& out);

class CSelfInfoEngine : public IZRNetSendSinkSafe, public CUpdateSignatureSink {
public:
    static constexpr uint32_t kMaxUrlLen = 511;

    CSelfInfoEngine() = default;
    CSelfInfoEngine(const CSelfInfoEngine&) = delete;
    CSelfInfoEngine& operator=(const CSelfInfoEngine&) = delete;

    // Sends the new long nickname; false when one is still on its way or the
    // request cannot be sent. The shell hears the outcome from
    // OnSetLongNicknameResult (1 success, 0 failure).
    bool SetLongNickname(const tag_st_stru16& text);

    // Fetches fresh signatures and tells the sink the outcome exactly once.
    // While a fetch is pending the sink waits for that one (true). When the
    // request cannot be sent every waiting sink is told false and the call
    // returns false.
    bool UpdateSignature(CUpdateSignatureSink* pSink);
    // Forgets a waiting sink (its owner is going away).
    void CancelUpdateSignature(CUpdateSignatureSink* pSink);
    size_t WaitingSinkCount() const { return m_sinks.size(); }

    // Type 4 only: the 16-byte type-4 key while at most 7,200 s old.
    bool GetTicket4(tag_st_buf& out, uint32_t dwType);

    // Raises OnGetMyYloCenterUrl with the own web-login address. Without a
    // fresh type-17 signature: with the retry flag fetches one first (the
    // address follows), else reports failure.
    bool GetMyYloCenterUrl(bool bRetry);

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

    // CUpdateSignatureSink: the fetch that GetMyYloCenterUrl asked for.
    void OnUpdateSignature(bool bSuccess) override;

private:
    void OnReplySetLongNickname(tag_pt_setlongnickname_rs* pRs, tag_pt_setlongnickname_rq* pRq);
    void OnReplySignature(tag_pt_getsignature_rs* pRs);
    // Every waiting sink once; the set is empty before the first call.
    void TellSinks(bool bSuccess);
    void ReportUrl(bool bSuccess, const tag_st_stru16& url);

    CSetLongNicknameCodec m_longNicknameCodec;
    CGetSignatureCodecEx m_signatureCodec;
    std::set<CUpdateSignatureSink*> m_sinks;
};

CSelfInfoEngine* GetSelfInfoEngine();
