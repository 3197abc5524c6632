/*
 * Sends the long-nickname command and the signature command, handles their replies and builds the
 * own web-login address. A signature reply goes into the user store with one time stamp, and each
 * waiting sink is then told the result. The engine is itself such a sink: GetMyYloCenterUrl
 * without a usable type-17 ticket can start a fetch and is run again from OnUpdateSignature. The
 * host text is guarded by its own mutex, while the requests and ticket reads check for the core
 * thread.
 */
#include "engine/contacts/selfinfo.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/extcmd.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "SelfInfo";

// A function-local static is built on first use, so the lock is ready even for a call made while
// other statics are still being constructed.
std::mutex& HostLock() {
    static std::mutex m;
    return m;
}

std::string& HostValue() {
    static std::string host = "id.example.com";
    return host;
}

bool IsLoopbackName(const std::string& name) {
    if (name == "localhost") return true;
    // Four decimal parts of at most 255, the first 127.
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(name.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    // %u also accepts leading blanks and signs, so " 127.+0.0.1" would pass the scan; this check
    // turns it away.
    if (name.find_first_not_of("0123456789.") != std::string::npos) return false;
    for (unsigned p : parts)
        if (p > 255) return false;
    return parts[0] == 127;
}

// Here colon holds the position of the ':' and 0 means none seen, which works because a ':' at
// position 0 is refused. For "a:80" colon is 1 and n ends at 4; for "a:" n ends at 2, so colon + 1
// == n and the text is refused. The limit of 255 counts the port as well.
bool IsHostText(const char* host) {
    if (!host || !*host) return false;
    size_t n = 0, colon = 0;
    for (const char* p = host; *p; ++p, ++n) {
        // The cast matters: isalnum and isdigit are undefined for negative char values other than
        // EOF.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ':') {
            if (colon || n == 0) return false;
            colon = n;
        } else if (colon) {
            if (!std::isdigit(c)) return false;
        } else if (!std::isalnum(c) && c != '.' && c != '-') {
            return false;
        }
    }
    if (colon && colon + 1 == n) return false;  // ':' without a port
    return n <= 255;
}

}  // namespace

// ---- web-login addresses ----

bool IsWebLoginHost(const char* host) { return IsHostText(host); }

std::string WebLoginOrigin(const std::string& host) {
    const std::string name = host.substr(0, host.find(':'));
    return (IsLoopbackName(name) ? "http://" : "https://") + host;
}

bool SetWebLoginHost(const char* host) {
    if (!IsHostText(host)) return false;
    std::lock_guard<std::mutex> g(HostLock());
    HostValue() = host;
    return true;
}

std::string GetWebLoginHost() {
    std::lock_guard<std::mutex> g(HostLock());
    // The copy is made while the lock is held, so the caller's string is not touched by a later
    // SetWebLoginHost.
    return HostValue();
}

bool BuildMyWebLoginUrl(const std::string& host, uint64_t uin, const tag_st_stru16& keyHex, tag_st_stru16& out) {
    if (!IsHostText(host.c_str()) || uin == 0 || keyHex.IsEmpty()) return false;
    tag_st_str key(keyHex);
    char url[CSelfInfoEngine::kMaxUrlLen + 1];
    int n = std::snprintf(url, sizeof url, "%s/yloid?sid=%lu&ptlang=%lu&clientuin=%llu&clientkey=%s",
                          WebLoginOrigin(host).c_str(), 5ul, 2052ul, static_cast<unsigned long long>(uin), key.c_str());
    // snprintf returns the length the whole text needs, not what it wrote. A result of 512
    // therefore means one character was lost, and out is left as it was.
    if (n < 0 || size_t(n) > CSelfInfoEngine::kMaxUrlLen) return false;
    out = tag_st_stru16(url, n);
    return !out.IsEmpty();
}

// ---- long nickname ----

bool CSelfInfoEngine::SetLongNickname(const tag_st_stru16& text) {
    IM_CORE_THREAD_ONLY();
    IZRCSSender* sender = GetCSSender();
    if (sender->IsSending(CMD_CS_LONGNICKNAME, kSubSetLongNickname, 0)) {
        IMLog(1, kModule, "SetLongNickname, IsSending ,not call again...");
        return false;
    }
    tag_pt_setlongnickname_rq* rq = tag_pt_setlongnickname_rq::CreateInstance();
    rq->wCmd = CMD_CS_LONGNICKNAME;
    rq->wSeq = uint16_t(GetRandom());
    // The same sub-command value is what the IsSending check above passes as its second argument.
    rq->m_u64UserValue = kSubSetLongNickname;
    rq->strLongNickname = text;
    str_utf8 name(text);
    bool sent = sender->SendData(rq, &m_longNicknameCodec, this);
    if (sent)
        IMLog(4, kModule, "To Set LongNickname [%s]", name.c_str());
    else
        IMLog(1, kModule, "Set LongNickname [%s] fail,to senddata", name.c_str());
    // Gives back the reference from CreateInstance whether or not the send worked.
    rq->UnlockRelease();
    return sent;
}

// The reply holds no nickname, so the text to store comes from the request and only its sequence
// number from the reply.
void CSelfInfoEngine::OnReplySetLongNickname(tag_pt_setlongnickname_rs* rs, tag_pt_setlongnickname_rq* rq) {
    str_utf8 name(rq->strLongNickname);
    const bool ok = rs->cResult == 0;
    if (!ok) {
        IMLog(1, kModule, "OnReply_SetLongNickname Setlongnickname[%s] fail cResult[%d]", name.c_str(),
              int(rs->cResult));
    } else if (GetSelfUin() != 0) {
        IMLog(4, kModule, "OnReply_SetLongNickname Setlongnickname[%s] success", name.c_str());
        tag_user_info* self = GetInfoCenter()->GetUserStore()->GetOrCreateUserInfo(GetSelfUin());
        // The guard ends with this block, so the user's lock is no longer held when the shell is
        // called below and may read the record.
        CRWLockGuard w(self->GetLock(), false);
        self->strLNK = rq->strLongNickname;
        self->dwLNKS = rs->dwValue;
    }
    IIMNotify* notify = GetIMNotify();
    if (!notify) return;
    IMLog(4, kModule, "OnReply_SetLongNickname Call UI OnSetLongNicknameResult");
    notify->OnSetLongNicknameResult(ok ? 1 : 0);
    if (ok) {
        IMLog(4, kModule, "OnReply_SetLongNickname Call UI OnLongNicknameChange");
        notify->OnLongNicknameChange(UinList{GetSelfUin()});
    }
}

// ---- signatures ----

bool CSelfInfoEngine::UpdateSignature(CUpdateSignatureSink* pSink) {
    IM_CORE_THREAD_ONLY();
    if (pSink) m_sinks.insert(pSink);
    IZRCSSender* sender = GetCSSender();
    if (sender->IsSending(CMD_CS_GETSIGNATURE)) {
        IMLog(2, kModule, "UpdateSignature is sending,not call again");
        return true;
    }
    tag_pt_getsignature_rq* rq = tag_pt_getsignature_rq::CreateInstance();
    rq->wCmd = CMD_CS_GETSIGNATURE;
    rq->wSeq = uint16_t(GetRandom());
    rq->vTypes = {SIGTYPE_KEY4, SIGTYPE_SIG17};
    bool sent = sender->SendData(rq, &m_signatureCodec, this);
    rq->UnlockRelease();
    IMLog(2, kModule, "UpdateSignature, Send bRet[%d]", sent ? 1 : 0);
    // Nobody else would ever tell the waiting sinks.
    if (!sent) TellSinks(false);
    return sent;
}

void CSelfInfoEngine::CancelUpdateSignature(CUpdateSignatureSink* pSink) { m_sinks.erase(pSink); }

void CSelfInfoEngine::TellSinks(bool bSuccess) {
    std::set<CUpdateSignatureSink*> sinks;
    // The set is emptied before the calls, so a sink that calls UpdateSignature from its callback
    // lands in the new set. It neither disturbs this loop nor gets told the old result.
    sinks.swap(m_sinks);
    for (CUpdateSignatureSink* s : sinks) s->OnUpdateSignature(bSuccess);
}

void CSelfInfoEngine::OnReplySignature(tag_pt_getsignature_rs* rs) {
    IMLog(2, kModule, "OnReply_UpdateSignature ,cResult[%d]", int(rs->cResult));
    if (rs->cResult != 0) {
        TellSinks(false);
        return;
    }
    if (!rs->bHasSig17) {
        // The stamp would make an empty or old signature look fresh.
        IMLog(1, kModule, "OnReply_UpdateSignature no type-17 signature");
        TellSinks(false);
        return;
    }
    tag_user_signatures& sig = GetInfoCenter()->GetUserStore()->Signatures();
    sig.bufSig17 = rs->bufSig17;
    if (rs->bHasKey4) {
        sig.bufKey4 = rs->bufKey4;
        sig.bufKey4Second = rs->bufKey4Second;
    } else {
        // One stamp covers both types. A type-4 key left from an earlier reply would pass as new
        // in GetTicket4.
        sig.bufKey4.Clear();
        sig.bufKey4Second.Clear();
    }
    sig.dwUpdateTime = uint32_t(os::GetTime());
    TellSinks(true);
}

bool CSelfInfoEngine::GetTicket4(tag_st_buf& out, uint32_t dwType) {
    IM_CORE_THREAD_ONLY();
    if (dwType != TICKET_KEY4) return false;
    const tag_user_signatures& sig = GetInfoCenter()->GetUserStore()->Signatures();
    // The subtraction is unsigned: with a stamp of 1000 and a clock set back to 990 the age is
    // 4294967286, so the key counts as too old.
    uint32_t age = uint32_t(os::GetTime()) - sig.dwUpdateTime;
    if (age > CExtCmdHelper::kKey4MaxAge || sig.bufKey4.IsEmpty()) return false;
    out = sig.bufKey4;
    return true;
}

// ---- replies ----

int CSelfInfoEngine::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (auto* rq = dynamic_cast<tag_pt_setlongnickname_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_setlongnickname_rs*>(pRs)) OnReplySetLongNickname(rs, rq);
    } else if (dynamic_cast<tag_pt_getsignature_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_getsignature_rs*>(pRs))
            OnReplySignature(rs);
        else
            TellSinks(false);
    }
    return true;
}

int CSelfInfoEngine::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (dynamic_cast<tag_pt_getsignature_rq*>(pRq)) {
        IMLog(1, kModule, "UpdateSignature timeout!!!");
        TellSinks(false);
    } else if (dynamic_cast<tag_pt_setlongnickname_rq*>(pRq)) {
        IMLog(1, kModule, "Set longnickname timeout!!!");
        if (IIMNotify* notify = GetIMNotify()) notify->OnSetLongNicknameResult(0);
    }
    return true;
}

// ---- web-login address ----

void CSelfInfoEngine::ReportUrl(bool bSuccess, const tag_st_stru16& url) {
    if (IIMNotify* notify = GetIMNotify()) notify->OnGetMyYloCenterUrl(bSuccess ? 1 : 0, url);
}

// With bRetry the answer may come later: UpdateSignature(this) leads to OnUpdateSignature, which
// calls back with bRetry false, so one request causes at most one fetch. If that send fails,
// TellSinks has already reported the failure to the shell, and nothing more is reported here.
bool CSelfInfoEngine::GetMyYloCenterUrl(bool bRetry) {
    IM_CORE_THREAD_ONLY();
    tag_st_buf ticket;
    if (GetExtCmdHelper()->GetCachedTicket(ticket, TICKET_SIG17) && !ticket.IsEmpty()) {
        tag_st_stru16 hex, url;
        if (!HexEncodeBufW(ticket, hex) || !BuildMyWebLoginUrl(GetWebLoginHost(), GetSelfUin(), hex, url)) {
            IMLog(1, kModule, "GetMyYloCenterUrl, the address cannot be made");
            ReportUrl(false, tag_st_stru16());
            return false;
        }
        ReportUrl(true, url);
        return true;
    }
    if (bRetry) return UpdateSignature(this);
    ReportUrl(false, tag_st_stru16());
    return false;
}

void CSelfInfoEngine::OnUpdateSignature(bool bSuccess) {
    if (bSuccess)
        GetMyYloCenterUrl(false);
    else
        ReportUrl(false, tag_st_stru16());
}

CSelfInfoEngine* GetSelfInfoEngine() {
    static CSelfInfoEngine* engine = new CWeakFinal<CSelfInfoEngine>;
    return engine;
}
