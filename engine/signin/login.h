#pragma once
// CLogin: signs the engine in and keeps the session. Sign-in: password hash
// and salted key, the server race (CMutilPing), the stateless login (0x803
// with a password, 0x804 with the tickets of an earlier sign-in), redirects,
// the per-account databases and the message-database key, and one
// OnLoginResult per attempt. Session (session.cpp): keep-alive, status,
// camera reports, the uin list, kick-out, background checks, logout and the
// remembered sign-ins. Core thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/core/sysmsgsink.h"
#include "engine/net/netsendsink.h"
#include "engine/signin/session.h"
#include "engine/signin/signin_codecs.h"

class CMutilPing;
class CZRCSProcessor;
struct tag_st_login_info;

// Results of OnLoginResult.
enum ELoginResult : uint32_t {
    LOGIN_OK = 0,
    LOGIN_BAD_ARGS = 1,
    LOGIN_SEND_FAIL = 2,
    LOGIN_TIMEOUT = 3,
    LOGIN_ACCOUNT_UNKNOWN = 4,
    LOGIN_ACCOUNT_LIMITED = 5,
    LOGIN_ACCOUNT_INACTIVE = 6,
    LOGIN_ACCOUNT_FROZEN = 7,
    LOGIN_WRONG_PASSWORD = 8,
    LOGIN_TICKET_ERROR = 10,
    LOGIN_BAD_VERSION = 11,
    LOGIN_BUSY = 12,
    LOGIN_MAINTENANCE = 13,
    LOGIN_MSGDB_FAIL = 14,
    LOGIN_NEED_VALIDATE = 15,
    LOGIN_BAD_VALIDATE = 16,
    LOGIN_PING_FAIL = 17,
    LOGIN_UNSUPPORTED = 18,
};

// Password types of Login.
enum EPwdType : uint32_t {
    PWD_TEXT = 0,      // the password; its first 16 UTF-8 bytes are hashed
    PWD_MD5_HEX = 1,   // 32 hexadecimal characters
    PWD_MD5_RAW = 2,   // 16 bytes in the string's storage
    PWD_VALIDATE = 3,  // a validate-code answer; the account argument is hexadecimal data
    PWD_SAVED = 4,     // the remembered credential of the account
};

class CLogin : public IZRNetSendSinkSafe, public CTimerSinkSafe, public IServerSysMsgSink {
public:
    static constexpr uint32_t kTimerHello = 2;
    // A one-shot of 0 ms that deletes the server races given up, outside
    // the callbacks of their processors.
    static constexpr uint32_t kTimerReap = 3;
    // A one-shot of 0 ms that carries a redirected login to its new server,
    // outside the callbacks of the processor it leaves.
    static constexpr uint32_t kTimerRedirect = 4;
    static constexpr uint32_t kChangeStatusValue = 2748;
    static constexpr uint16_t kFirstHelloMax = 60;
    static constexpr uint16_t kHelloMin = 60;
    static constexpr uint16_t kHelloMax = 180;
    static constexpr uint16_t kHelloDefault = 900;

    enum EState { kIdle, kPinging, kLoggingIn, kSealing, kOnline };

    CLogin();
    ~CLogin() override;
    CLogin(const CLogin&) = delete;
    CLogin& operator=(const CLogin&) = delete;

    // ---- sign-in ----
    bool Login(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType, uint16_t wStatus,
               uint8_t cFlag);
    bool SigLogin(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType, uint16_t wStatus,
                  uint8_t cFlag, const tag_st_buf& signature);
    // Signs in again with the tickets kept (a password sign-in without them).
    bool ReLogin();
    bool AutoLogin() { return ReLogin(); }
    void GetComputerId(tag_st_buf& out) const;
    uint32_t GetServerTime() const;
    // Kills the timers and stops the processor. A sign-in under way ends
    // with code 2.
    void Stop();

    // ---- session ----
    bool ChangeStatus(uint16_t wStatus);
    bool ReportCamraStatus(uint32_t dwCamera);
    bool SwtichToBackground();
    bool SwitchToForeground();
    bool SaveLoginInfo(const std::vector<tag_st_login_info>& list);
    bool Logout() { return ChangeStatus(ESTATUS_OFFLINE); }
    // The CS channel closed: a lost session while online; before that the
    // sign-in's own requests report the outcome.
    void OnChannelBroken();

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // CTimerSink
    void OnTimer(uint32_t dwTimerId) override;
    // IServerSysMsgSink
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;

    // ---- state ----
    EState GetState() const { return m_eState; }
    bool IsResultOwed() const { return m_bResultOwed; }
    uint32_t GetUin() const { return m_dwUin; }
    uint16_t GetStatus() const { return m_wStatus; }
    uint16_t GetHelloInterval() const { return m_wHelloInterval; }
    uint32_t GetCamera() const { return m_dwCamera; }
    uint8_t GetLoginMode() const { return m_cLoginMode; }
    bool HasTickets() const { return !m_bufST.IsEmpty(); }
    CMutilPing* GetMultiPing() const { return m_pMultiPing.get(); }
    const tag_st_stru16& GetAccountText() const { return m_strAccount; }

private:
    IZRNetSendSink* Sink() { return static_cast<IZRNetSendSink*>(this); }
    CTimerSink* TimerSink() { return static_cast<CTimerSink*>(this); }
    CZRCSProcessor* Processor();

    // sign-in (login.cpp)
    void BeginAttempt();
    void NotifyLoginResult(uint32_t dwCode, const tag_st_stru16& text, uint32_t v1 = 0, uint32_t v2 = 0);
    void Fail(uint32_t dwCode, const char16_t* text = u"");
    // Fails a sign-in that already holds a session on the server: logs out.
    void FailWithSession(uint32_t dwCode, const char16_t* text);
    bool MakeHash(const tag_st_stru16& password, uint32_t ePwdType);
    void LookUpSaved(const tag_st_stru16& account, bool bLoadComputerId, uint64_t& uin);
    bool InternalLogin();
    bool SendLogin(const tag_st_stru16* pAccount, const tag_st_buf* pExtra);
    // Stops the engine's processor with its late callbacks ignored.
    void StopProcessorQuietly();
    void RetireMultiPing();
    void ReapRetired();
    // A failed ticket sign-in: one password sign-in when a hash is kept.
    bool FallBackToPassword();
    void ClearTickets();

    void OnReplyPing(stateLessPingRs* pRs, st_ping* pRq);
    void OnReplyLogin(stateLessLoginRs* pRs, stateLessLoginRq* pRq);
    void OnReplyAutoLogin(stateLessLoginRs* pRs, stateLessLoginRq* pRq);
    void OnReplySeal(tag_pt_msgcrptyo_rs* pRs, tag_pt_msgcrptyo_rq* pRq);
    void OnLoginSuccess(stateLessLoginRs* pRs);
    // Opens the account with the message-database key (empty when the
    // message database is off) and reports the outcome.
    void PrepareAccount();
    void OpenAccount(const tag_st_buf& msgKey);
    void OnTimeOutPing(st_ping* pRq);
    void SendRedirected();
    void DropRedirect();

    // session (session.cpp)
    void StartSession(uint32_t v1, uint32_t v2);
    void SetHelloTimer(uint16_t wSeconds);
    bool SendHello();
    bool SendLogout();
    bool GetUinList();
    bool SendChangeStatus(uint8_t cKind, uint16_t wStatus, uint32_t dwCamera);
    void OnReplyHello(tag_pt_hello_rs* pRs);
    void OnTimeOutHello();
    void OnReplyChangeStatus(tag_pt_changestatus_rs* pRs, tag_pt_changestatus_rq* pRq);
    void OnTimeOutChangeStatus(tag_pt_changestatus_rq* pRq);
    void OnReplyUinList(tag_pt_getuinlist_rs* pRs, tag_pt_getuinlist_rq* pRq);
    void OnTimeOutUinList();
    void OnTimeOutLogout();
    void OnKickout(const tag_st_buf& body);
    bool IsSignedInAccount(const tag_st_stru16& account) const;

    // codecs
    CSLPingCodec m_pingCodec;
    CSLLoginCodec m_loginCodec;
    CSLLoginCodec m_redirectCodec;
    CHelloCodec m_helloCodec;
    CChangeStatusCodec m_changeStatusCodec;
    CGetUinListCodec m_uinListCodec;
    CServerKickoutCodec m_kickoutCodec;

    // credentials
    bool m_bHasHash = false;
    uint8_t m_pwdHash[16] = {};
    uint8_t m_saltedKey[16] = {};
    tag_st_buf m_bufTGT;
    tag_st_buf m_bufST;
    tag_st_buf m_bufTicketKey;
    tag_st_buf m_bufSessionKey;
    tag_st_buf m_bufPingToken;
    tag_st_buf m_bufComputerId;
    tag_st_buf m_bufOtherSig;
    tag_st_buf m_bufLoginInfo;

    // sign-in values
    uint16_t m_wStatus = ESTATUS_ONLINE;
    uint16_t m_wHelloInterval = kFirstHelloMax;
    uint32_t m_dwUin = 0;
    tag_st_stru16 m_strAccount;       // the uin's text, or the account as typed
    tag_st_stru16 m_strTypedAccount;  // the account as the shell gave it
    uint32_t m_dwClientIP = 0;        // as stored
    uint16_t m_wClientPort = 0;
    uint32_t m_dwServerTime = 0;
    int64_t m_i64ServerTimeLocal = 0;
    uint8_t m_cLoginMode = 1;
    uint8_t m_cFlag = 0;

    // session values
    uint32_t m_dwCamera = 0;
    uint32_t m_dwBackgroundTime = 0;
    uint32_t m_dwBackgroundIP = 0;

    EState m_eState = kIdle;
    bool m_bResultOwed = false;
    bool m_bQuiet = false;
    bool m_bFallbackUsed = false;
    int m_nResends = 0;
    stateLessLoginRq* m_pRedirectRq = nullptr;  // a reference of ours
    uint32_t m_dwRedirectIP = 0;                // as stored
    uint16_t m_wRedirectPort = 0;
    std::unique_ptr<CMutilPing> m_pMultiPing;
    std::vector<std::unique_ptr<CMutilPing>> m_retired;
};

// The engine's sign-in component, made on first use.
CLogin* GetLogin();
