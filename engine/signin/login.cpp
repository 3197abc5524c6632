/*
 * Takes one sign-in attempt from account and password to a reported result. A ping race picks the
 * server, the winner becomes the engine's processor and carries the password or ticket login, and
 * a success goes on to the message database key and the opening of the account. Replies and
 * time-outs come in through OnReply and OnTimeOut, which dispatch by command. m_eState holds the
 * current phase, m_bResultOwed lets at most one result out per attempt, and m_bQuiet mutes
 * callbacks while a processor is stopped or replaced. Login or ReLogin must open the attempt
 * first, since results with none owed are dropped.
 */
#include "engine/signin/login.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/random.h"
#include "engine/base/utils.h"
#include "engine/core/components.h"
#include "engine/core/corecheck.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/msgdbkey.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "CLogin";
constexpr const char16_t* kTextBadArgs = u"参数错误！";
constexpr const char16_t* kTextBadSavedPwd = u"密码不正确，或已失效！";
constexpr const char16_t* kTextSignInFailed = u"登陆失败！";
// Redirects and re-sends a server may ask for within one attempt.
constexpr int kMaxResends = 8;


std::string UinText(uint32_t uin) {
    tag_st_str text;
    UinToStr(uin, text);
    return text.c_str();
}

// Looks at the characters only, not at the size of the number; the range is left to StrToUInt.
// Empty text is no number.
bool AllDigits(const tag_st_stru16& text) {
    if (text.IsEmpty()) return false;
    for (uint32_t i = 0; i < text.dwLen; ++i)
        if (text.pStr[i] < u'0' || text.pStr[i] > u'9') return false;
    return true;
}

// Overwrites the bytes while the pointer and length are still there; after Clear they could no
// longer be reached through this buffer.
void WipeBuf(tag_st_buf& b) {
    if (b.pData) std::memset(b.pData, 0, b.dwLen);
    b.Clear();
}

struct ServerError {
    uint16_t wCode;
    uint32_t dwResult;
    const char* text;
};

// The texts go to the log only. What the listener gets is the result code of the row and the text
// that the server sent.
constexpr ServerError kServerErrors[] = {
    {SL_ERR_ACCOUNT_UNKNOWN, LOGIN_ACCOUNT_UNKNOWN, "wErrCode=[1],Account Unkown"},
    {SL_ERR_ACCOUNT_LIMITED, LOGIN_ACCOUNT_LIMITED, "wErrCode=[2], Account is limited"},
    {SL_ERR_ACCOUNT_INACTIVE, LOGIN_ACCOUNT_INACTIVE, "wErrCode=[3], Account is activated"},
    {SL_ERR_ACCOUNT_FROZEN, LOGIN_ACCOUNT_FROZEN, "wErrCode=[4], Account is freezed"},
    {SL_ERR_TICKET, LOGIN_TICKET_ERROR, "wErrCode=[5],Ticket Error"},
    {SL_ERR_PASSWORD, LOGIN_WRONG_PASSWORD, "wErrCode=[6], Pwd Error"},
    {SL_ERR_VALIDATE_CODE, LOGIN_BAD_VALIDATE, "wErrCode=[7], Validatecode Error"},
    {SL_ERR_UNSUPPORTED, LOGIN_UNSUPPORTED, "wErrCode=[8], Error:Unsupport!"},
    {SL_ERR_VERSION, LOGIN_BAD_VERSION, "wErrCode=[9], Illegality Version"},
    {SL_ERR_BUSY, LOGIN_BUSY, "wErrCode=[0xa], System is busy"},
    {SL_ERR_MAINTENANCE, LOGIN_MAINTENANCE, "wErrCode=[0xb], System is maintianing"},
};

// Searches the table from the top; a code without a row becomes LOGIN_UNSUPPORTED, so an unknown
// refusal still ends the attempt with a result.
uint32_t MapServerError(uint16_t wCode) {
    for (const ServerError& e : kServerErrors) {
        if (e.wCode == wCode) {
            IMLog(1, kModule, "%s", e.text);
            return e.dwResult;
        }
    }
    IMLog(1, kModule, "wErrCode=[%d] Unkonw Error", int(wCode));
    return LOGIN_UNSUPPORTED;
}

}  // namespace

CLogin* GetLogin() {
    // The object is made on the first call and never deleted. The handler looks it up again when
    // it runs, so it needs no captured pointer.
    static CLogin* login = [] {
        auto* p = new CWeakFinal<CLogin>();
        SetCSNetBrokenHandler([] { GetLogin()->OnChannelBroken(); });
        return p;
    }();
    return login;
}

CLogin::CLogin() = default;

CLogin::~CLogin() {
    ctimer_kill(TimerSink(), 0);
    // Gives back the reference that OnReplyLogin took for a redirect that has not been sent yet.
    if (m_pRedirectRq) m_pRedirectRq->UnlockRelease();
    if (m_pMultiPing) ctimer_kill(m_pMultiPing.get(), 0);
    m_pMultiPing.reset();
    m_retired.clear();
    // Undoes the SetOwner of PrepareAccount, so the shared seal object no longer names this one as
    // its owner.
    CMsgSealCrypto::GetInstance()->SetOwner(nullptr);
}

CZRCSProcessor* CLogin::Processor() { return GetCSProcessor(); }

// ---- attempts and results ----

void CLogin::BeginAttempt() {
    // The fallback and the resend count are budgets of one attempt, so they start afresh together
    // with the owed result.
    m_bResultOwed = true;
    m_bFallbackUsed = false;
    m_nResends = 0;
}

// The one way out of an attempt. It retires the race, settles the state and only then tells the
// listener, so a listener that asks for the state finds it already online or idle.
void CLogin::NotifyLoginResult(uint32_t dwCode, const tag_st_stru16& text, uint32_t v1, uint32_t v2) {
    if (!m_bResultOwed) {
        IMLog(2, kModule, "NotifyLoginResult eCode[%d] with no sign-in under way, dropped", int(dwCode));
        return;
    }
    // Cleared before the calls below: a second result raised while they run is dropped by the
    // check above, and a listener that signs in again from its callback gets a new owed result
    // that this call does not wipe.
    m_bResultOwed = false;
    RetireMultiPing();
    if (dwCode == LOGIN_OK) {
        m_eState = kOnline;
        StartSession(v1, v2);
    } else {
        m_eState = kIdle;
    }
    IMLog(4, kModule, "Call NotifyLoginResult eCode[%d]", int(dwCode));
    if (IIMNotify* notify = GetIMNotify()) notify->OnLoginResult(dwCode, text);
    Processor()->FireSendCacheData(false);
}

void CLogin::Fail(uint32_t dwCode, const char16_t* text) {
    NotifyLoginResult(dwCode, tag_st_stru16(text ? text : u"", -1));
}

// If the logout goes out, the processor keeps running to carry it, and the logout branch of
// OnReply stops it later, because Fail has left the state idle by then. If it cannot be sent, the
// processor is stopped at once.
void CLogin::FailWithSession(uint32_t dwCode, const char16_t* text) {
    // The server holds a session for us: end it before reporting.
    if (!SendLogout()) StopProcessorQuietly();
    Fail(dwCode, text);
}

// ---- requests of the engine ----

void CLogin::LookUpSaved(const tag_st_stru16& account, bool bLoadComputerId, uint64_t& uin) {
    uin = 0;
    m_bufComputerId.Clear();
    CInfoCenter* center = GetInfoCenter();
    // A stored number counts only if it is nonzero and fits the 32 bits of m_dwUin. On a hit
    // m_strAccount becomes the number as text: a name stored for 12345 turns into "12345", which
    // Login can then parse.
    if (center->GetUinByAccount(account, uin) && uin != 0 && uin <= 0xFFFFFFFFu) {
        std::string text = UinText(uint32_t(uin));
        SetLoginUinStr(text.c_str());
        if (bLoadComputerId && !center->GetUserStore()->GetComputerId(uin, m_bufComputerId))
            center->LoadGuid(uin, m_bufComputerId);
        m_strAccount = tag_st_stru16(text.c_str(), -1);
        return;
    }
    // The lookup may have written a number that was refused above, so it is reset; the caller
    // reads 0 as not found.
    uin = 0;
    m_strAccount = account;
}

// Turns the password argument into the 16-byte hash that later requests are built from. Each
// failing branch reports its own result, so the caller just returns, and the members are written
// only after the whole conversion has succeeded.
bool CLogin::MakeHash(const tag_st_stru16& password, uint32_t ePwdType) {
    uint8_t hash[16] = {};
    switch (ePwdType) {
        case PWD_TEXT: {
            str_utf8 bytes(password);
            // At most the first 16 bytes of the UTF-8 text are hashed: of a 20-letter ASCII
            // password the last 4 letters do not count.
            MD5Digest(hash, bytes.pStr, std::min<uint32_t>(16, bytes.dwLen));
            break;
        }
        case PWD_MD5_HEX: {
            str_utf8 text(password);
            CByteBuffer decoded;
            // 32 hex digits make 16 bytes. The decoded length is checked as well, because the copy
            // below reads exactly 16.
            if (text.dwLen != 32 || !Decode16(text.c_str(), decoded) || decoded.GetLength() != 16) {
                IMLog(1, kModule, "Login password hash text of len[%u] is not 32 hex digits", unsigned(text.dwLen));
                Fail(LOGIN_BAD_ARGS, kTextBadArgs);
                return false;
            }
            std::memcpy(hash, decoded.GetData(), 16);
            break;
        }
        case PWD_MD5_RAW:
            // The raw hash travels in a string object, so its length is in UTF-16 units: 8 units
            // of 2 bytes are the 16 bytes wanted.
            if (password.dwLen * sizeof(char16_t) != 16) {
                IMLog(1, kModule, "Login password hash of len[%u] is not 16 bytes", unsigned(password.dwLen * 2));
                Fail(LOGIN_BAD_ARGS, kTextBadArgs);
                return false;
            }
            std::memcpy(hash, password.pStr, 16);
            break;
        case PWD_SAVED: {
            tag_st_buf credential;
            // The credential is looked up under the account as it was typed, since LookUpSaved may
            // have replaced m_strAccount with the number. Opening it also takes the computer id,
            // so this fails when either is absent.
            if (!GetInfoCenter()->GetEnDataByAccount(m_strTypedAccount, credential) || credential.IsEmpty() ||
                m_bufComputerId.IsEmpty()) {
                IMLog(1, kModule, "No PassWord, Why ??");
                Fail(LOGIN_WRONG_PASSWORD, kTextBadSavedPwd);
                return false;
            }
            if (!OpenCredential(credential, m_bufComputerId, hash)) {
                IMLog(1, kModule, "Decrypt PassWord Fail, Why ??");
                Fail(LOGIN_WRONG_PASSWORD, kTextBadSavedPwd);
                return false;
            }
            break;
        }
        default:
            IMLog(1, kModule, "Login ePwdType[%u] unknown", unsigned(ePwdType));
            Fail(LOGIN_BAD_ARGS, kTextBadArgs);
            return false;
    }
    std::memcpy(m_pwdHash, hash, 16);
    std::memset(hash, 0, sizeof hash);
    m_bHasHash = true;
    return true;
}

bool CLogin::Login(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType, uint16_t wStatus,
                   uint8_t cFlag) {
    IM_CORE_THREAD_ONLY();
    ReapRetired();
    // Must come before the argument checks: their Fail calls would be dropped if no result were
    // owed.
    BeginAttempt();
    // For a validation answer the account argument holds data, not a name, so the account, number
    // and tickets of the attempt it continues stay as they are.
    if (ePwdType != PWD_VALIDATE) {
        const tag_st_stru16 previous = m_strAccount;
        m_strTypedAccount = account;
        uint64_t saved = 0;
        LookUpSaved(account, true, saved);
        // Tickets belong to the account that earned them.
        if (!(previous == m_strAccount)) ClearTickets();
    }
    m_cFlag = cFlag;
    // A saved password comes from the store, not from the argument.
    if (account.IsEmpty() || (password.IsEmpty() && ePwdType != PWD_SAVED)) {
        IMLog(1, kModule, "Login account or password is empty");
        Fail(LOGIN_BAD_ARGS, kTextBadArgs);
        return false;
    }
    IMLog(4, kModule, "Login szaccount[%s] Uin[%u] ePwdType[%d]", str_utf8(account).c_str(), unsigned(m_dwUin),
          int(ePwdType));

    // Continues a login that ended in LOGIN_NEED_VALIDATE. The account argument is the challenge
    // data in hexadecimal and the password argument is the user's answer. The request goes
    // straight to the current processor with the hash and ping data already held, so there is no
    // new race.
    if (ePwdType == PWD_VALIDATE) {
        str_utf8 hex(account);
        CByteBuffer decoded;
        if (!Decode16(hex.c_str(), decoded)) {
            IMLog(1, kModule, "Login validate data is not hexadecimal");
            Fail(LOGIN_BAD_ARGS, kTextBadArgs);
            return false;
        }
        str_utf8 answer8(password);
        tag_st_buf answer, data;
        answer.Assign(answer8.pStr, int(answer8.dwLen));
        StBufFromByteBuffer(data, decoded);
        CByteBuffer value;
        tag_st_buf extra;
        // Packs answer and data into one value, which SendLogin takes apart again with
        // DecodeTlv2Value to fill two fields of the request.
        if (!EncodeTlv2Value(answer, data, value) || !StBufFromByteBuffer(extra, value)) {
            Fail(LOGIN_BAD_ARGS, kTextBadArgs);
            return false;
        }
        return SendLogin(&m_strAccount, &extra);
    }

    m_wStatus = wStatus;
    uint32_t uin = 0;
    // An account that is no number, or one that does not convert, leaves the uin at 0. SendLogin
    // then sends the account text, and the uin is taken from the server's reply.
    if (AllDigits(m_strAccount) && !StrToUInt(str_utf8(m_strAccount).c_str(), uin)) uin = 0;
    m_dwUin = uin;
    if (!MakeHash(password, ePwdType)) return false;
    // The key is made from both the hash and the uin, so it can only follow the two steps above.
    // OnReplyLogin makes it again once the server has named the uin.
    MakeSaltedKey(m_pwdHash, m_dwUin, m_saltedKey);
    m_cLoginMode = 1;
    InternalLogin();
    return true;
}

bool CLogin::SigLogin(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType,
                      uint16_t wStatus, uint8_t cFlag, const tag_st_buf& signature) {
    // Waits here until a SendLogin moves it into its request and clears it, so it goes into one
    // request only.
    m_bufOtherSig = signature;
    return Login(account, password, ePwdType, wStatus, cFlag);
}

bool CLogin::ReLogin() {
    IM_CORE_THREAD_ONLY();
    ReapRetired();
    if (!m_bufST.IsEmpty()) {
        // A ticket login already in flight is left to finish; a new start would stop the processor
        // that carries it.
        if (m_bResultOwed && Processor()->IsSending(CMD_CS_AUTOLOGIN)) {
            IMLog(4, kModule, "AutoLogin,m_bLogining = true,not call again");
            return true;
        }
        BeginAttempt();
        m_cLoginMode = 2;
        InternalLogin();
        return true;
    }
    IMLog(4, kModule, "AutoLogin,but not logined! Call InternalLogin");
    BeginAttempt();
    m_cLoginMode = 1;
    // Without a hash a race would be pointless: SendLogin refuses at once and reports bad
    // arguments.
    if (!m_bHasHash) return SendLogin(&m_strAccount, nullptr);
    InternalLogin();
    return true;
}

void CLogin::GetComputerId(tag_st_buf& out) const { out = m_bufComputerId; }

uint32_t CLogin::GetServerTime() const {
    // Adds the local time passed since the ping reply to the time the server gave in it. If the
    // server said 5000 when the local clock stood at 4990, then at local 5010 the result is 5020.
    return uint32_t(int64_t(m_dwServerTime) + (GetCurTime() - m_i64ServerTimeLocal));
}

void CLogin::Stop() {
    IM_CORE_THREAD_ONLY();
    ctimer_kill(TimerSink(), 0);
    DropRedirect();
    RetireMultiPing();
    StopProcessorQuietly();
    m_eState = kIdle;
    // The processor was stopped with callbacks muted, so no time-out will end the attempt; the
    // owed result has to be given here.
    if (m_bResultOwed) {
        IMLog(2, kModule, "Stop while signing in");
        Fail(LOGIN_SEND_FAIL);
    }
}

// ---- the server race ----

void CLogin::StopProcessorQuietly() {
    // The former value is put back, not plain false, so a nested call cannot unmute a section that
    // is still quiet further out.
    const bool was = m_bQuiet;
    m_bQuiet = true;
    Processor()->Stop(1);
    m_bQuiet = was;
}

// Parks the race instead of deleting it, because this is also reached from ping replies, where the
// race and its processors may still be on the call stack. The timer, or the next Login or ReLogin,
// frees it. Its own timers are killed first, so the parked object does not go on by itself.
void CLogin::RetireMultiPing() {
    if (!m_pMultiPing) return;
    ctimer_kill(m_pMultiPing.get(), 0);
    m_retired.push_back(std::move(m_pMultiPing));
    ctimer_set(0, TimerSink(), kTimerReap, true);
}

void CLogin::ReapRetired() { m_retired.clear(); }

bool CLogin::InternalLogin() {
    // Whatever the engine's processor still holds belongs to an earlier session.
    ctimer_kill(TimerSink(), kTimerHello);
    DropRedirect();
    StopProcessorQuietly();
    RetireMultiPing();
    m_pMultiPing = std::make_unique<CWeakFinal<CMutilPing>>(&m_pingCodec, Sink());
    m_pMultiPing->LoadServers();
    // Set before the pings go out, since OnReplyPing and OnTimeOutPing ignore what arrives in
    // another state.
    m_eState = kPinging;
    if (!m_pMultiPing->StartPing(m_dwUin, 17)) {
        IMLog(1, kModule, "InternalLogin, no server could be pinged");
        Fail(LOGIN_SEND_FAIL);
        return false;
    }
    return true;
}

// The way from a ticket login back to the password, open once per attempt. True means that the
// attempt goes on, or that InternalLogin has already reported its failure, so the caller must not
// report a result itself.
bool CLogin::FallBackToPassword() {
    if (m_bFallbackUsed || !m_bHasHash) return false;
    m_bFallbackUsed = true;
    m_cLoginMode = 1;
    InternalLogin();
    return true;
}

// The three are dropped together: a ticket login needs the tickets and the key that came with
// them, so a partial set would be of no use.
void CLogin::ClearTickets() {
    WipeBuf(m_bufTGT);
    WipeBuf(m_bufST);
    WipeBuf(m_bufTicketKey);
}

void CLogin::OnReplyPing(stateLessPingRs* pRs, st_ping* pRq) {
    IMLog(2, kModule, "OnRely CMD_CS_PINGSERVER ^o^ !");
    // The request's user value says which candidate was pinged. The lookup finds nothing once the
    // race has been retired or replaced.
    CZRCSProcessor* proc = m_pMultiPing ? m_pMultiPing->FindProcessor(pRq->m_u64UserValue) : nullptr;
    if (!proc || !m_bResultOwed || m_eState != kPinging) {
        IMLog(3, kModule, "ping reply of a server that is no longer a candidate");
        return;
    }
    // Takes one candidate out of the race. The attempt ends only when the race reports that none
    // is left, and then with the error text of this last reply.
    auto failed = [&](const tag_st_stru16& text) {
        bool all = false;
        m_pMultiPing->OnPingResut(proc, false, all);
        if (all) NotifyLoginResult(LOGIN_PING_FAIL, text);
    };
    switch (pRs->cResult) {
        case SL_RESULT_OK: {
            bool all = false;
            m_pMultiPing->OnPingResut(proc, true, all);
            // SendLogin goes to whatever Processor() returns, so the login may only follow if that
            // is the server that has just answered.
            if (Processor() != proc) {
                IMLog(1, kModule, "ping winner was not installed");
                return;
            }
            // The token, client address and server time go back to the server in the login
            // request. The server time is stored together with the local clock, as GetServerTime
            // needs the pair.
            m_bufPingToken = pRs->bufToken;
            m_dwClientIP = pRs->dwClientIP;
            m_wClientPort = pRs->wClientPort;
            m_dwServerTime = pRs->dwServerTime;
            m_i64ServerTimeLocal = GetCurTime();
            tag_st_str host;
            uint16_t port = 0;
            proc->GetServer(host, port);
            IMLog(2, kModule, "<<<Client: [%s:%d]>>>", IPv4ToDotted(m_dwClientIP).c_str(), int(m_wClientPort));
            IMLog(2, kModule, "<<<Server: [%s:%d] protocol[%d]>>>", host.c_str(), int(port), proc->GetKind());
            // The account is passed for a password login only, and SendLogin writes it only while
            // the uin is still 0.
            SendLogin(m_cLoginMode == 1 ? &m_strAccount : nullptr, nullptr);
            return;
        }
        case SL_RESULT_REDIRECT: {
            m_dwClientIP = pRs->dwRedirectIP;
            m_wClientPort = pRs->wRedirectPort;
            IMLog(4, kModule, "wErrCode=[7],Redirect IP[%s:%d]", IPv4ToDotted(pRs->dwRedirectIP).c_str(),
                  int(pRs->wRedirectPort));
            uint16_t port = 0;
            if (!CMutilPing::RedirectPort(pRs->wRedirectPort, pRs->wConnectType, port)) {
                IMLog(1, kModule, "connect type error!");
                failed(pRs->strErrText);
                return;
            }
            // The count is shared by the redirects of all candidates, login redirects and uin
            // replies. With a limit of 8, the ninth in one attempt is refused, which stops servers
            // that point at each other in a circle.
            if (++m_nResends > kMaxResends) {
                IMLog(1, kModule, "ping redirected too often");
                failed(pRs->strErrText);
                return;
            }
            // A failed redirect marks the candidate; a round left without
            // answers comes back as a ping time-out.
            m_pMultiPing->Redirect(proc, pRq, pRs->dwRedirectIP, port);
            return;
        }
        default:
            failed(pRs->strErrText);
            return;
    }
}

void CLogin::OnTimeOutPing(st_ping* pRq) {
    CZRCSProcessor* proc = m_pMultiPing ? m_pMultiPing->FindProcessor(pRq->m_u64UserValue) : nullptr;
    if (!proc || !m_bResultOwed || m_eState != kPinging) return;
    bool all = false;
    m_pMultiPing->OnPingResut(proc, false, all);
    // A race whose last candidate stays silent ends as a time-out, while one whose last candidate
    // refuses ends as LOGIN_PING_FAIL.
    if (all) Fail(LOGIN_TIMEOUT);
}

// ---- the login request ----

bool CLogin::SendLogin(const tag_st_stru16* pAccount, const tag_st_buf* pExtra) {
    // The hash is required for a ticket login too. A refusal is reported here, so callers can
    // ignore the return value.
    if (!m_bHasHash) {
        Fail(LOGIN_BAD_ARGS, kTextBadArgs);
        IMLog(1, kModule, "!!!!!!!!!!!!!,Please Call Login First");
        return false;
    }
    CZRCSProcessor* proc = Processor();
    // Ticket mode needs the ticket and a key of full length; the copy of the key further down
    // relies on this length check. Otherwise the same call goes on as a password login.
    if (m_cLoginMode == 2 && (m_bufST.IsEmpty() || m_bufTicketKey.dwLen != kSLKeyLen)) {
        IMLog(2, kModule, "no tickets kept, password login");
        m_cLoginMode = 1;
    }
    const uint16_t cmd = m_cLoginMode == 2 ? CMD_CS_AUTOLOGIN : CMD_CS_LOGIN;
    // One request of each command at a time. The call still returns true, because the outcome of
    // the request in flight will settle the attempt.
    if (proc->IsSending(cmd)) {
        IMLog(4, kModule, "AutoLogin,m_bLogining = true,not call again");
        return true;
    }

    stateLessLoginRq* rq = stateLessLoginRq::CreateInstance();
    rq->wCmd = cmd;
    rq->wSeq = uint16_t(GetRandom());
    uint8_t innerKey[16];
    tag_sl_inner_pack pack;
    // Failures are carried along in this flag instead of returning early, so that each path below
    // reaches the clearing of the keys and the release of the request.
    bool ok = true;
    // For a password login a fresh random inner key travels in the A1 block, sealed under the key
    // made from hash and uin. The server has to open that block to learn the key that the inner
    // pack and its reply are enciphered with.
    if (cmd == CMD_CS_LOGIN) {
        tag_sl_a1_block a1;
        a1.dwRandom = GetRandom();
        a1.dwUin = m_dwUin;
        a1.dwServerTime = m_dwServerTime;
        a1.dwClientIP = m_dwClientIP;
        std::memcpy(a1.pwdHash, m_pwdHash, 16);
        ok = RandomKeyBytes(innerKey, sizeof innerKey);
        if (ok) {
            std::memcpy(a1.innerKey, innerKey, 16);
            ok = SealA1Block(a1, m_saltedKey, rq->bufTlv6);
        }
        std::memset(a1.pwdHash, 0, sizeof a1.pwdHash);
        std::memset(a1.innerKey, 0, sizeof a1.innerKey);
    } else {
        // For a ticket login the inner key is the one received with the tickets, so no key is sent
        // under the password. One ticket goes inside the sealed pack, the other as a field of its
        // own.
        std::memcpy(innerKey, m_bufTicketKey.pData, 16);
        pack.bWithTGT = true;
        pack.bufTGT = m_bufTGT;
        rq->bufTlv11 = m_bufST;
    }
    if (ok && pExtra && !pExtra->IsEmpty())
        ok = DecodeTlv2Value(pExtra->pData, pExtra->dwLen, rq->bufTlv2Answer, rq->bufTlv2Data);
    // A known uin is marked in the pack, along with the computer id if that has its full length.
    // Without one the account text goes as a separate field, and the server has to find the
    // number.
    if (m_dwUin != 0) {
        pack.bUinKnown = true;
        if (m_bufComputerId.dwLen == kSLComputerIdLen) pack.bufComputerId = m_bufComputerId;
    } else if (pAccount && !pAccount->IsEmpty()) {
        rq->strTlv4Account = str_utf8(*pAccount);
    }
    rq->wStatus = m_wStatus;
    rq->tlv24.dwUin = m_dwUin;
    rq->bufTlv1 = m_bufPingToken;
    pack.dwServerTime = m_dwServerTime;
    pack.dwClientIP = m_dwClientIP;
    pack.wClientPort = m_wClientPort;
    pack.dwTlv28Value = m_cFlag ? 512 : 1;
    if (!m_bufOtherSig.IsEmpty()) {
        IMLog(2, kModule, "Other sig login buf is bot null,set othersig buf!");
        rq->bufTlv51 = m_bufOtherSig;
        m_bufOtherSig.Clear();
        IMLog(2, kModule, "set othersig buf ok! clear sig buffer!");
    }
    // The same pack goes into a different field for each of the two commands, sealed under the
    // inner key chosen above.
    if (ok) ok = SealInnerPack(pack, innerKey, cmd == CMD_CS_LOGIN ? rq->bufTlv26 : rq->bufTlv27);

    uint8_t outerKey[16];
    if (ok) ok = RandomKeyBytes(outerKey, sizeof outerKey);
    if (ok) {
        // No instance id is known before the login, so the header value returns to 0 until a
        // success reply brings one.
        proc->SetExtHeaderValue(0);
        // The body's key travels in clear in front of it; the reply comes under the inner key.
        rq->bufPrefix.Assign(outerKey, 16);
        rq->bufKey.Assign(outerKey, 16);
        rq->bufReplyKey.Assign(innerKey, 16);
        m_eState = kLoggingIn;
        ok = proc->SendData(rq, &m_loginCodec, Sink());
    }
    std::memset(innerKey, 0, sizeof innerKey);
    std::memset(outerKey, 0, sizeof outerKey);
    rq->UnlockRelease();
    if (!ok) {
        IMLog(1, kModule, "SendLogin cmd[0x%x] could not be sent", unsigned(cmd));
        Fail(LOGIN_SEND_FAIL);
        return false;
    }
    return true;
}

// ---- replies ----

void CLogin::OnReplyLogin(stateLessLoginRs* pRs, stateLessLoginRq* pRq) {
    RetireMultiPing();
    IMLog(4, kModule, "OnLogin cRet[%d] wInstanceId[%d]", int(pRs->cResult), int(pRs->dwInstanceId));
    if (!m_bResultOwed) {
        IMLog(2, kModule, "login reply with no sign-in under way");
        return;
    }
    // The server has named the number behind a text account. The salted key was made with uin 0
    // and no longer fits, so it is made anew before another request is sealed with it.
    if (pRs->HasTlv(5) && m_dwUin == 0 && pRs->dwUin != 0) {
        m_dwUin = pRs->dwUin;
        IMLog(4, kModule, "Login Reply Get Uin[%u],and Refreshsalt_md5", unsigned(m_dwUin));
        MakeSaltedKey(m_pwdHash, m_dwUin, m_saltedKey);
    }
    CZRCSProcessor* proc = Processor();
    switch (pRs->cResult) {
        case SL_RESULT_OK:
            OnLoginSuccess(pRs);
            return;
        case SL_RESULT_REDIRECT: {
            IMLog(4, kModule, "wErrCode=[7],Redirect IP[%s:%d]", IPv4ToDotted(pRs->dwRedirectIP).c_str(),
                  int(pRs->wRedirectPort));
            if (pRs->dwRedirectIP == 0 || pRs->wRedirectPort == 0) {
                IMLog(1, kModule, "Get IP or Port =0,Fail");
                Fail(LOGIN_UNSUPPORTED);
                return;
            }
            if (++m_nResends > kMaxResends) {
                IMLog(1, kModule, "login redirected too often");
                Fail(LOGIN_UNSUPPORTED);
                return;
            }
            // The processor's connection goes with it: the request follows on a
            // fresh one, once this reply's callback has returned.
            DropRedirect();
            // The request must outlive this callback, so it gets a reference of our own, which
            // SendRedirected or DropRedirect gives back. Dropping first releases a request that
            // may still be held from an earlier redirect.
            pRq->AddRefRdLock();
            m_pRedirectRq = pRq;
            m_dwRedirectIP = pRs->dwRedirectIP;
            m_wRedirectPort = pRs->wRedirectPort;
            ctimer_set(0, TimerSink(), kTimerRedirect, true);
            return;
        }
        case SL_RESULT_ERROR:
            NotifyLoginResult(MapServerError(pRs->wErrCode), pRs->strErrText);
            return;
        // Ends this attempt. The listener gets the server's text, and the answer comes in as a new
        // Login call with PWD_VALIDATE.
        case SL_RESULT_VALIDATE:
            NotifyLoginResult(LOGIN_NEED_VALIDATE, pRs->strValidateText);
            return;
        // The server gave only the number, so the login is sent once more, now with the uin and
        // the salted key remade above. A uin still at 0 would just repeat the same request, hence
        // the check.
        case SL_RESULT_UIN_GIVEN: {
            IMLog(4, kModule, "Get Uin Succeed! Uin:%d", int(m_dwUin));
            if (m_dwUin == 0 || ++m_nResends > kMaxResends) {
                IMLog(1, kModule, "uin reply without a usable uin");
                Fail(LOGIN_UNSUPPORTED);
                return;
            }
            const tag_client_identity& id = GetClientIdentity();
            proc->SetSession(m_dwUin, id.wVersion, id.dwPubno, m_bufSessionKey);
            std::string text = UinText(m_dwUin);
            SetLoginUinStr(text.c_str());
            // The computer id goes with the account, so the one held so far is replaced by the one
            // stored under the new number.
            m_bufComputerId.Clear();
            if (!GetInfoCenter()->GetUserStore()->GetComputerId(m_dwUin, m_bufComputerId))
                GetInfoCenter()->LoadGuid(m_dwUin, m_bufComputerId);
            SendLogin(&m_strAccount, nullptr);
            return;
        }
        default:
            IMLog(1, kModule, "ERROR: not support! cRet[%d]", int(pRs->cResult));
            NotifyLoginResult(LOGIN_UNSUPPORTED, pRs->strErrText);
            return;
    }
}

void CLogin::DropRedirect() {
    // The timer goes first, so it cannot fire for a request that has just been released.
    ctimer_kill(TimerSink(), kTimerRedirect);
    if (m_pRedirectRq) m_pRedirectRq->UnlockRelease();
    m_pRedirectRq = nullptr;
}

void CLogin::SendRedirected() {
    stateLessLoginRq* rq = m_pRedirectRq;
    // The held reference passes to the local pointer. From here DropRedirect no longer sees it, so
    // each way out of this function has to release it.
    m_pRedirectRq = nullptr;
    if (!rq) return;
    if (!m_bResultOwed) {
        rq->UnlockRelease();
        return;
    }
    CZRCSProcessor* old = Processor();
    // The new connection keeps the transport kind of the old one, which must be read before the
    // replacement below. The session is set without a key, as none has been received yet.
    auto* fresh = new CZRCSProcessor(old->GetKind());
    fresh->SetServer(IPv4ToDotted(m_dwRedirectIP).c_str(), m_wRedirectPort);
    const tag_client_identity& id = GetClientIdentity();
    fresh->SetSession(m_dwUin, id.wVersion, id.dwPubno, tag_st_buf());
    {
        const bool was = m_bQuiet;
        // Replacing the processor may raise time-outs for what the old one still had pending;
        // muted, they cannot end the attempt that is being carried over.
        m_bQuiet = true;
        ReplaceCSProcessor(fresh);
        m_bQuiet = was;
    }
    m_eState = kLoggingIn;
    // The same request goes out again, with the sealed fields and keys that SendLogin gave it, so
    // it uses a codec of its own instead of being built anew.
    if (!fresh->Start() || !fresh->SendData(rq, &m_redirectCodec, Sink())) {
        IMLog(1, kModule, "redirected login could not be sent");
        Fail(LOGIN_SEND_FAIL);
    }
    rq->UnlockRelease();
}

void CLogin::OnLoginSuccess(stateLessLoginRs* pRs) {
    CZRCSProcessor* proc = Processor();
    m_bufSessionKey = pRs->bufSessionKey;
    m_bufTGT = pRs->bufTGT;
    m_bufST = pRs->bufST;
    m_bufTicketKey = pRs->bufTicketKey;
    m_bufLoginInfo = pRs->bufLoginInfo;
    const uint16_t received = pRs->HasTlv(20) ? pRs->wHelloInterval : kHelloDefault;
    // The limit holds for the server's value and the default alike; a larger interval is cut down
    // to kFirstHelloMax, a smaller one stays.
    m_wHelloInterval = std::min(received, kFirstHelloMax);
    IMLog(4, kModule, "OnReply_Login HelloInterval [%d->%d]", int(received), int(m_wHelloInterval));
    if (m_bufSessionKey.IsEmpty()) IMLog(4, kModule, "Login Success but bufSessionkey Is NULL");
    if (m_bufTGT.IsEmpty()) IMLog(4, kModule, "Login Success but m_bufTGT Is NULL");
    if (m_bufST.IsEmpty()) IMLog(4, kModule, "Login Success but m_bufST Is NULL");
    if (m_dwUin == 0) IMLog(4, kModule, "Login Success but m_dwUin Is 0");
    // An id that is absent or of the wrong length is only logged; the id already held stays in use
    // and is stored below.
    if (pRs->HasTlv(31) && pRs->bufComputerId.dwLen == kSLComputerIdLen)
        m_bufComputerId = pRs->bufComputerId;
    else
        IMLog(1, kModule, "OnReply_Login computerid is error");
    IMLog(4, kModule, "Login Success m_dwUin[%u],Set Cookie Check Time [%d]s,Idle TCP Close Time[%d]",
          unsigned(m_dwUin), 1800, 240);
    // Without a session key nothing enciphered could ever be sent, and
    // without a uin there is no account to open.
    if (m_bufSessionKey.dwLen != kSLKeyLen || m_dwUin == 0) {
        IMLog(1, kModule, "Login Success without session key or uin");
        if (!SendLogout()) StopProcessorQuietly();
        Fail(LOGIN_UNSUPPORTED);
        return;
    }
    if (pRs->dwInstanceId != 0) proc->SetExtHeaderValue(pRs->dwInstanceId);
    const tag_client_identity& id = GetClientIdentity();
    // Must come before PrepareAccount, whose key request and possible logout travel over this
    // session.
    proc->SetSession(m_dwUin, id.wVersion, id.dwPubno, m_bufSessionKey);
    std::string text = UinText(m_dwUin);
    SetLoginUinStr(text.c_str());
    // Stored for the next sign-in, where LookUpSaved reads it and a saved password cannot be
    // opened without it.
    if (!m_bufComputerId.IsEmpty()) GetInfoCenter()->GetUserStore()->SetComputerId(m_dwUin, m_bufComputerId);

    PrepareAccount();
}

// Has the msg.db key sealed and makes info.db ready while the reply travels,
// or, without a message database, makes info.db and opens the account at once.
void CLogin::PrepareAccount() {
    if (g_bMsgDbEnabled) {
        // Set before the key is asked for, because OnReplySeal and the time-out of that command
        // act only in this state.
        m_eState = kSealing;
        CMsgSealCrypto* seal = CMsgSealCrypto::GetInstance();
        seal->SetOwner(Sink());
        if (!seal->CodeDB(m_dwUin)) {
            FailWithSession(LOGIN_MSGDB_FAIL, u"");
            return;
        }
    }
    // This can fail while the key request is still out. The result is then given here, and the key
    // reply arriving later is ignored, as no result is owed any more.
    if (!DBVerHelper::MakeReadyDbFile(kDbFileInfo)) {
        IMLog(1, kModule, "Create info.db fail!");
        FailWithSession(LOGIN_MSGDB_FAIL, kTextSignInFailed);
        return;
    }
    if (!g_bMsgDbEnabled) OpenAccount(tag_st_buf());
}

// The last step before success, reached from OnReplySeal with the key, or from PrepareAccount with
// an empty buffer when there is no message database.
void CLogin::OpenAccount(const tag_st_buf& msgKey) {
    // msg.db is never opened without its key.
    if (g_bMsgDbEnabled && msgKey.dwLen != kMsgDbKeyLen) {
        IMLog(1, kModule, "msg.db key of [%u] bytes refused", unsigned(msgKey.dwLen));
        FailWithSession(LOGIN_MSGDB_FAIL, kTextSignInFailed);
        return;
    }
    if (!GetInfoCenter()->SetLoginUin(msgKey, m_dwUin)) {
        IMLog(1, kModule, "open the account's databases fail uin[%u]", unsigned(m_dwUin));
        FailWithSession(LOGIN_MSGDB_FAIL, kTextSignInFailed);
        return;
    }
    NotifyLoginResult(LOGIN_OK, tag_st_stru16(), 300, 300);
}

void CLogin::OnReplyAutoLogin(stateLessLoginRs* pRs, stateLessLoginRq* pRq) {
    RetireMultiPing();
    if (!m_bResultOwed) {
        IMLog(2, kModule, "ticket login reply with no sign-in under way");
        return;
    }
    // This refusal ends the attempt without trying the password; the other failures go on to the
    // fallback below.
    if (pRs->cResult == SL_RESULT_UNSUPPORTED) {
        IMLog(1, kModule, "ERROR: not support! cRet[%d]", int(pRs->cResult));
        NotifyLoginResult(LOGIN_UNSUPPORTED, pRs->strErrText);
        return;
    }
    IMLog(4, kModule, "OnRecvReply_AutoLogin cRet[%d]", int(pRs->cResult));
    if (pRs->cResult != SL_RESULT_OK) {
        IMLog(1, kModule, "OnAutoLogin Fail,Stop CSProcess");
        StopProcessorQuietly();
        IMLog(1, kModule, "OnAutoLogin Fail,Auto Relogin by Login(0x178)");
        // The same tickets would fail the same way.
        ClearTickets();
        // When this returns false, no hash is held or the fallback is already spent, so the ticket
        // failure itself becomes the result.
        if (FallBackToPassword()) return;
        const uint32_t code =
            pRs->cResult == SL_RESULT_ERROR ? MapServerError(pRs->wErrCode) : uint32_t(LOGIN_TICKET_ERROR);
        NotifyLoginResult(code, pRs->strErrText);
        return;
    }
    IMLog(4, kModule, "OnAutoLogin bufSessionkey[%d]", int(pRs->bufSessionKey.dwLen));
    if (pRs->bufSessionKey.dwLen != kSLKeyLen) {
        IMLog(1, kModule, "ticket login without session key");
        if (!SendLogout()) StopProcessorQuietly();
        Fail(LOGIN_UNSUPPORTED);
        return;
    }
    CZRCSProcessor* proc = Processor();
    // Only the session key is replaced. The tickets and their key stay as they were, ready for the
    // next ticket login.
    m_bufSessionKey = pRs->bufSessionKey;
    if (pRs->dwInstanceId != 0) proc->SetExtHeaderValue(pRs->dwInstanceId);
    const tag_client_identity& id = GetClientIdentity();
    proc->SetSession(m_dwUin, id.wVersion, id.dwPubno, m_bufSessionKey);
    proc->FireSendCacheData(true);
    const uint16_t received = pRs->HasTlv(20) ? pRs->wHelloInterval : kHelloDefault;
    m_wHelloInterval = std::min(received, kFirstHelloMax);
    IMLog(4, kModule, "OnReply_AutoLogin HelloInterval [%d->%d]", int(received), int(m_wHelloInterval));
    // The account stays open from the earlier sign-in; otherwise it is opened as after a password login.
    if (GetInfoCenter()->GetLoginUin() != m_dwUin) {
        std::string text = UinText(m_dwUin);
        SetLoginUinStr(text.c_str());
        PrepareAccount();
        return;
    }
    NotifyLoginResult(LOGIN_OK, tag_st_stru16(), 300, 300);
}

void CLogin::OnReplySeal(tag_pt_msgcrptyo_rs* pRs, tag_pt_msgcrptyo_rq* pRq) {
    IMLog(2, kModule, "OnRely CMD_CS_SERVERSEALCRYPT ^_^ !");
    // A key that arrives after a stop or time-out must not open the account any more.
    if (!m_bResultOwed || m_eState != kSealing) {
        IMLog(2, kModule, "key reply with no sign-in under way");
        return;
    }
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Login err for MsgCodec type = [%d] resut = [%d]", int(pRs->cType), int(pRs->cResult));
        FailWithSession(LOGIN_MSGDB_FAIL, kTextSignInFailed);
        return;
    }
    tag_st_buf key;
    // ApplyReply sorts the reply into an outcome and fills in the key. Only kOk goes on to open
    // the account; the others end the session that the server already holds.
    switch (CMsgSealCrypto::ApplyReply(*pRq, *pRs, key)) {
        case EMsgKeyReply::kOk:
            OpenAccount(key);
            break;
        case EMsgKeyReply::kHeaderWriteFail:
            IMLog(1, kModule, "Write msg.db Header error!");
            FailWithSession(LOGIN_MSGDB_FAIL, u"");
            break;
        case EMsgKeyReply::kRefused:
        case EMsgKeyReply::kBroken:
            IMLog(1, kModule, "Login err for MsgCodec type = [%d] key len = [%u]", int(pRs->cType),
                  unsigned(pRs->bufKey.dwLen));
            FailWithSession(LOGIN_MSGDB_FAIL, kTextSignInFailed);
            break;
    }
    // Placed after the switch so that the key is wiped after OpenAccount has used it, and on the
    // failing outcomes too.
    WipeBuf(key);
}

// ---- sink faces ----

int CLogin::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    // While a processor is being stopped or replaced, what it still delivers belongs to a
    // connection that is given up and must not move the state.
    if (m_bQuiet) {
        IMLog(3, kModule, "OnReply while stopping, ignored");
        return 0;
    }
    IMLog(4, kModule, "OnReply!!!! YES !!!!");
    if (!pRs || !pRq) return 0;
    bool handled = true;
    switch (pRq->wCmd) {
        case CMD_CS_PINGSERVER: {
            // The casts confirm that request and reply have the types of this command; a mismatch
            // leaves handled false instead of reading the wrong object.
            auto* rs = dynamic_cast<stateLessPingRs*>(pRs);
            auto* rq = dynamic_cast<st_ping*>(pRq);
            if (rs && rq) OnReplyPing(rs, rq); else handled = false;
            break;
        }
        case CMD_CS_LOGIN:
        case CMD_CS_AUTOLOGIN: {
            auto* rs = dynamic_cast<stateLessLoginRs*>(pRs);
            auto* rq = dynamic_cast<stateLessLoginRq*>(pRq);
            if (!rs || !rq)
                handled = false;
            else if (pRq->wCmd == CMD_CS_LOGIN)
                OnReplyLogin(rs, rq);
            else
                OnReplyAutoLogin(rs, rq);
            break;
        }
        case CMD_CS_SERVERSEALCRYPT: {
            auto* rs = dynamic_cast<tag_pt_msgcrptyo_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_msgcrptyo_rq*>(pRq);
            if (rs && rq) OnReplySeal(rs, rq); else handled = false;
            break;
        }
        case CMD_CS_HELLO: {
            auto* rs = dynamic_cast<tag_pt_hello_rs*>(pRs);
            if (rs) OnReplyHello(rs); else handled = false;
            break;
        }
        case CMD_CS_LOGOUT:
            IMLog(2, kModule, "OnReply CMD_CS_LOGOUT *)V(* !!!");
            // The session is over once the server has answered.
            if (m_eState != kOnline) StopProcessorQuietly();
            break;
        case CMD_CS_CHANGESTATUS: {
            auto* rs = dynamic_cast<tag_pt_changestatus_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_changestatus_rq*>(pRq);
            if (rs && rq) OnReplyChangeStatus(rs, rq); else handled = false;
            break;
        }
        case CMD_CS_GETUINLIST: {
            auto* rs = dynamic_cast<tag_pt_getuinlist_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_getuinlist_rq*>(pRq);
            if (rs && rq) OnReplyUinList(rs, rq); else handled = false;
            break;
        }
        default:
            IMLog(1, kModule, "OnReply unkown CSCMD[%d]", int(pRq->wCmd));
            handled = false;
            break;
    }
    // A reply that cannot be used is treated as none. A login reply of the wrong type, for
    // instance, ends the attempt with LOGIN_TIMEOUT while the processor runs, so the listener is
    // not left waiting.
    if (!handled) OnTimeOut(pRq);
    return 0;
}

int CLogin::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (m_bQuiet) {
        IMLog(3, kModule, "OnTimeOut while stopping, ignored");
        return 0;
    }
    if (!pRq) return 0;
    switch (pRq->wCmd) {
        case CMD_CS_PINGSERVER:
            if (auto* rq = dynamic_cast<st_ping*>(pRq)) OnTimeOutPing(rq);
            break;
        case CMD_CS_LOGIN:
            if (!m_bResultOwed) break;
            // Tells a lost connection from a silent server: a processor that no longer runs gives
            // LOGIN_SEND_FAIL, a running one LOGIN_TIMEOUT.
            if (!Processor()->IsRunning()) {
                IMLog(1, kModule, "OnTimeOut!!!! Login Cnn Fail");
                Fail(LOGIN_SEND_FAIL);
            } else {
                IMLog(1, kModule, "OnTimeOut!!!! Login Cmd Time Out");
                Fail(LOGIN_TIMEOUT);
            }
            break;
        case CMD_CS_AUTOLOGIN:
            if (!m_bResultOwed) break;
            IMLog(1, kModule, "OnAutoLogin TimeOut,Stop CSProcess");
            StopProcessorQuietly();
            IMLog(1, kModule, "OnTimeOut!!!! AutoLogin Fail,to Try Login(0x804)....");
            // A stopped processor can never resend: sign in anew with the password.
            if (!FallBackToPassword()) Fail(LOGIN_TIMEOUT);
            break;
        case CMD_CS_SERVERSEALCRYPT:
            IMLog(1, kModule, "OnTimeOut!!! CMD_CS_SERVERSEALCRYPT[%d]", int(pRq->wCmd));
            // Counts only while the key is awaited. The server holds a session by then, so it is
            // ended before the time-out is reported.
            if (m_bResultOwed && m_eState == kSealing) FailWithSession(LOGIN_TIMEOUT, u"");
            break;
        case CMD_CS_HELLO:
            OnTimeOutHello();
            break;
        case CMD_CS_LOGOUT:
            OnTimeOutLogout();
            break;
        case CMD_CS_CHANGESTATUS:
            if (auto* rq = dynamic_cast<tag_pt_changestatus_rq*>(pRq)) OnTimeOutChangeStatus(rq);
            break;
        case CMD_CS_GETUINLIST:
            OnTimeOutUinList();
            break;
        default:
            IMLog(1, kModule, "OnTimeOut!!! unkown csCmd[%d]", int(pRq->wCmd));
            break;
    }
    return 0;
}

void CLogin::OnTimer(uint32_t dwTimerId) {
    // A timer call comes after the callback that parked a race has returned, so the parked objects
    // can be freed here. The reap timer needs no branch of its own below, as this is all it is
    // for.
    ReapRetired();
    if (dwTimerId == kTimerHello) {
        IMLog(2, kModule, "OnTimer to SendHello");
        SendHello();
    } else if (dwTimerId == kTimerRedirect) {
        SendRedirected();
    }
}
