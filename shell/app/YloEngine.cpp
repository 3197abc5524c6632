#include "shell/app/YloEngine.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/api/logininfo.h"
#include "platform/baselib/core.h"
#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrtime.h"
#include "platform/os/clock.h"
#include "platform/os/threadkind.h"
#include "platform/ui/app.h"
#include "shell/services/UsageReport.h"

namespace {

void Trace(const char16_t* function, const char16_t* text) {
    tagLogObj rec;
    ZRLog_FillRecord(rec, u"YloEngine", 0, function, 2);
    ZRLog_DoZRLogW(&rec, u"YloEngine", u"%s", text);
}

CZRStringW FromRecord(const tag_st_stru16& s) {
    return s.pStr ? CZRStringW(s.pStr, s.dwLen) : CZRStringW();
}

tag_st_stru16 ToRecord(const CZRStringW* s) {
    return tag_st_stru16(s ? s->c_str() : u"", -1);
}

uint32_t ByteSwap(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

uint32_t Now32() { return static_cast<uint32_t>(Util::Time::GetRegulatedTime()); }

uint64_t EngineSelfUin() { return GetZRIMEngineObject()->GetSelfUin(); }

}  // namespace

CZRYloEngine* CZRYloEngine::CreateInstance() { return new CWeakFinal<CZRYloEngine>(); }

CZRYloEngine::~CZRYloEngine() {
    ReleaseMediaEngine();
    SetSink(nullptr);
}

HRESULT CZRYloEngine::QueryInterface(const zr::IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == zr::IID_IUnknown || iid == IID_IYloEngine) {
        *out = static_cast<IYloEngine*>(this);
    } else if (iid == velmo::kIidUnknown) {
        *out = static_cast<IYloEngine*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

uint32_t CZRYloEngine::Release() {
    uint32_t left = m_nRefs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

// ---- start-up ----

int32_t CZRYloEngine::Initialize(const CZRStringW* pDataFolder, IYloEngineCallBack* pSink) {
    SetSink(pSink);
    tag_st_stru16 folder = ToRecord(pDataFolder);
    if (!GetZRIMEngine()->Initialize(folder, NotifyFace())) return 0;
    m_bEngineReady = true;
    if (!m_pLongCnn) {
        IZRMiniLongCnnProxy* proxy = CZRMiniLongCnnProxy::GetInstance();
        if (!proxy->Init(this)) return 0;
        m_pLongCnn = proxy;
    }
    if (!HasMediaEngine() && !CreateMediaEngine()) return 0;
    m_dwCallCount = 0;
    m_dwCallStart = 0;
    m_dwTotalCallSeconds = 0;
    return 1;
}

int32_t CZRYloEngine::Uninitialize() {
    SetSink(nullptr);
    // No notification reaches this object once it is given up; those posted
    // before find no sink.
    if (m_bEngineReady) GetZRIMEngineObject()->ReleaseShellNotify(NotifyFace());
    m_bEngineReady = false;
    ClearVideoSessions();
    if (m_pLongCnn) {
        Proxy()->Uninit();
        m_pLongCnn = nullptr;
    }
    ReleaseMediaEngine();
    return 1;
}

// ---- the way to the UI thread and the sink ----

void CZRYloEngine::PostToUi(std::function<void(CZRYloEngine&)> handler) {
    // The package holds the cell, never the facade: the facade may go first.
    CWeakCell* cell = WeakCell();
    cell->AddRef();
    std::shared_ptr<CWeakCell> weak(cell, [](CWeakCell* c) { c->Release(); });
    ui::PostTask([weak = std::move(weak), self = this, handler = std::move(handler)] {
        weak->Run([&] { handler(*self); });
    });
}

void CZRYloEngine::SetSink(IYloEngineCallBack* pSink) {
    IM_THREAD_ONLY(kUi);
    if (pSink == m_pSink) return;
    if (pSink) pSink->AddRef();
    if (m_pSink) m_pSink->Release();
    m_pSink = pSink;
    // The frames' copy holds a reference of its own.
    if (pSink) pSink->AddRef();
    IYloEngineCallBack* old;
    {
        std::lock_guard<std::mutex> g(m_frameLock);
        old = m_pFrameSink;
        m_pFrameSink = pSink;
    }
    if (old) old->Release();
}

void CZRYloEngine::Notify(uint64_t u64Own, uint32_t dwId, uint64_t u64Value, uint32_t dwParam, uint32_t dwExtra) {
    IM_THREAD_ONLY(kUi);
    if (!m_pSink) return;
    // The sink may let the facade go (Uninitialize) while it handles the id.
    IYloEngineCallBack* sink = m_pSink;
    sink->AddRef();
    sink->OnYloMessage(u64Own, dwId, u64Value, dwParam, dwExtra);
    sink->Release();
}

void CZRYloEngine::NotifyFrame(uint32_t dwId, uint64_t u64Value, uint32_t dwParam, uint32_t dwExtra) {
    IYloEngineCallBack* sink;
    {
        std::lock_guard<std::mutex> g(m_frameLock);
        sink = m_pFrameSink;
        if (!sink) return;
        sink->AddRef();
    }
    sink->OnYloMessage(m_u64OwnUin.load(), dwId, u64Value, dwParam, dwExtra);
    sink->Release();
}

// ---- sign-in ----

int32_t CZRYloEngine::Login(const CZRStringW* pAccount, const CZRStringW* pPwdHash, uint32_t dwMode, uint16_t wStatus,
                            uint8_t cFlag) {
    m_u64OwnUin = 0;
    // The start of the sign-in, so that a cancel before the result reports a real duration.
    m_dwLoginTime = Now32();
    return GetZRIMEngine()->Login(ToRecord(pAccount), ToRecord(pPwdHash), dwMode, wStatus, cFlag) ? 1 : 0;
}

int32_t CZRYloEngine::LoginWithDefaults(const CZRStringW* pAccount, const CZRStringW* pPwdHash) {
    return GetZRIMEngine()->Login(ToRecord(pAccount), ToRecord(pPwdHash), 3, 10, 1) ? 1 : 0;
}

int32_t CZRYloEngine::CancelLogin(uint32_t dwReason) {
    Logout();
    Notify(m_u64OwnUin, YLOMSG_LOGINRESULT, dwReason);
    return 1;
}

int32_t CZRYloEngine::Relogin() { return GetZRIMEngine()->ReLogin() ? 1 : 0; }

int32_t CZRYloEngine::Logout() {
    ++m_nLogouts;
    CancelVideoCall(0);
    Trace(u"Logout", u"Report On Logout");
    const uint32_t now = Now32();
    CZRTime t(now);
    DataReport(0x91000007, uint32_t(t.GetMonth() * 100 + t.GetDay()));
    DataReport(0x91000008, uint32_t(t.GetHour() * 100 + t.GetMinute()));
    if (m_dwCallCount != 0) DataReport(0x91000004, m_dwTotalCallSeconds / m_dwCallCount);
    // The session's duration is reported once; a login time of 0 means none is running.
    const uint32_t login = m_dwLoginTime;
    m_dwLoginTime = 0;
    if (login != 0 && login < now) DataReport(0x91000001, now - login);
    SumReport(1);
    GetZRIMEngine()->ChangeStatus(20);
    GetZRIMEngine()->Save(1);
    // Leaves the core thread time to send.
    os::GetClock().Sleep(1000);
    return 1;
}

int32_t CZRYloEngine::QueryLoginInfo(uint32_t dwId) {
    // Only the engine's success value is passed on; the answer is dropped.
    pt_ar<tag_st_login_info> scratch;
    return GetZRIMEngine()->QueryLoginInfo(scratch, tag_st_stru16(u"", -1)) ? 1 : 0;
}

uint64_t CZRYloEngine::GetSelfUin() { return EngineSelfUin(); }

IYloEngine* CZRYloEngine::SetLoginTime(uint32_t dwTime) {
    m_dwLoginTime = dwTime;
    return this;
}

// ---- messages and contacts ----

int32_t CZRYloEngine::SendTextMsg(uint64_t u64Peer, const CZRStringW* pText) {
    ZRMSG::tagMsgPacket* p = nullptr;
    if (!ZRMSG::tagMsgPacket::CreateInstance(&p) || !p) return 0;
    p->uSenderUin = m_u64OwnUin ? m_u64OwnUin.load() : EngineSelfUin();
    p->uReceiverUin = u64Peer;
    p->dwKind = 0;
    auto* e = new tag_msg_elem_text();
    e->strText = ToRecord(pText);
    p->AddElem(e);
    int32_t r = GetZRIMEngine()->SendMsg(p) ? 1 : 0;
    p->UnlockRelease();
    return r;
}

int32_t CZRYloEngine::SendByteMsg(uint64_t u64Peer, uint8_t cByte) {
    ZRMSG::tagMsgPacket* p = nullptr;
    if (!ZRMSG::tagMsgPacket::CreateInstance(&p) || !p) return 0;
    p->uSenderUin = m_u64OwnUin ? m_u64OwnUin.load() : EngineSelfUin();
    p->uReceiverUin = u64Peer;
    auto* e = new tag_msg_elem_sysface();
    e->dwFaceId = cByte;
    p->AddElem(e);
    int32_t r = GetZRIMEngine()->SendMsg(p) ? 1 : 0;
    p->UnlockRelease();
    return r;
}

CZRStringW CZRYloEngine::CleanText(const std::u16string& text) {
    std::u16string s = text;
    // Character classes without the C locale: controls and blanks of any script.
    auto blank = [](char16_t c) {
        return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == u' ' || c == 0x3000 || c == 0xFEFF ||
               (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029;
    };
    for (char16_t& c : s) {
        if (!blank(c)) break;
        c = u' ';
    }
    size_t b = s.find_first_not_of(u" \t\r\n");
    if (b == std::u16string::npos) return CZRStringW();
    size_t e = s.find_last_not_of(u" \t\r\n");
    return CZRStringW(s.substr(b, e - b + 1));
}

void CZRYloEngine::ConvertUserInfo(const tag_user_info& f, tagYloUserInfo& t, bool bWithLongNick) {
    t.u64Uin = f.uUin;
    t.cUT = f.cUT;
    t.cCF = f.cCF;
    t.strNick = CleanText(FromRecord(f.strNK).Str());
    t.wFace = uint16_t(f.sFI);
    t.cAge = f.cAGE;
    t.cGender = f.cGD;
    t.dwFlag = f.dwFLAG;
    t.dwFlagEx = f.dwFLAGEX;
    if (bWithLongNick) {
        t.strLongNick = FromRecord(f.strLNK);
        t.dwLongNickSeq = f.dwLNKS;
    }
    t.strRemark = CleanText(FromRecord(f.strRN).Str());
    t.dwClientKind = f.dwConnValue;
    t.dwIP = f.dwIP;
    t.dwStatus = uint32_t(f.nStatus);
    t.wOnline16 = uint16_t(f.sClientVer);
    t.dwOnline32 = f.dwStatusWord;
    t.strOnlineText = FromRecord(f.strConnText);
    t.strHeadPath = FromRecord(f.strHPATH);
    t.strHeadUrl1 = FromRecord(f.strHURL1);
    t.strHeadUrl2 = FromRecord(f.strHURL2);
    t.strHeadHash = FromRecord(f.strHHASH);
    t.dwHeadTime = f.dwHTMS;
    t.dwHeadTimeNew = f.dwHTMSN;
    t.cHeadType = f.cHITYE;
    t.dwCountry = f.dwCOUN;
    t.dwProvince = f.dwPROV;
    t.dwCity = f.dwCITY;
    t.strPersonal = FromRecord(f.strPERS);
    t.wBirthYear = f.wBHY;
    t.cBirthMonth = f.cBHM;
    t.cBirthDay = f.cBHD;
    t.cSX = f.cSX;
    t.cBT = f.cBT;
    t.cXZ = f.cXZ;
    t.cSYLL = f.cSYLL;
    t.cIALL = f.cIALL;
}

int32_t CZRYloEngine::GetBuddyList(YloUserInfoList* pList) {
    if (!pList) return 1;
    UinList uins;
    GetZRIMEngine()->GetBuddyList(uins);
    if (uins.empty()) {
        pList->clear();
        return 1;
    }
    uint64_t own = m_u64OwnUin;
    if (own == 0) own = EngineSelfUin();
    for (uint64_t u : uins) {
        if (u == own) continue;
        tag_user_info info;
        info.uUin = u;
        GetZRIMEngine()->GetUserInfo(u, info);
        tagYloUserInfo y;
        ConvertUserInfo(info, y, true);
        pList->push_back(std::move(y));
    }
    return 1;
}

int32_t CZRYloEngine::GetUserInfo(uint64_t u64Uin, tagYloUserInfo* pInfo) {
    if (!pInfo) return 1;
    tag_user_info info;
    info.uUin = u64Uin;
    GetZRIMEngine()->GetUserInfo(u64Uin, info);
    ConvertUserInfo(info, *pInfo, false);
    return 1;
}

int32_t CZRYloEngine::FreeBuddyList(YloUserInfoList* pList) {
    if (pList) pList->clear();
    return 1;
}

int32_t CZRYloEngine::GetTeamList(YloTeamInfoList* pList) {
    if (!pList) return 0;
    TeamPtrList teams;
    GetZRIMEngine()->GetTeamList(teams);
    pList->clear();
    for (tag_user_team_info* t : teams) {
        pList->push_back({t->dwTeamId, FromRecord(t->strName)});
        t->UnlockRelease();
    }
    return pList->empty() ? 0 : 1;
}

int32_t CZRYloEngine::FreeTeamList(YloTeamInfoList* pList) {
    if (pList) pList->clear();
    return 1;
}

int32_t CZRYloEngine::SetUserHeadInfo(uint64_t u64Uin, const CZRStringW* pPath, uint32_t dwFlag) {
    return GetZRIMEngine()->SetUserHeadInfo(u64Uin, ToRecord(pPath), dwFlag) ? 1 : 0;
}

int32_t CZRYloEngine::SetUserRemark(uint64_t u64Uin, const CZRStringW* pRemark) {
    return GetZRIMEngine()->SetUserRemark(u64Uin, ToRecord(pRemark)) ? 1 : 0;
}

// ---- usage figures and calls ----

// The counters live in the process's usage-report table, shared with the
// long-connection thread's call events; an unknown key changes nothing.
int32_t CZRYloEngine::DataReport(uint32_t dwKey, uint32_t dwValue) {
    CUsageReport::Instance().DataReport(dwKey, dwValue);
    return 1;
}

bool CZRYloEngine::GetReportValue(uint32_t dwKey, uint32_t& dwValue) const {
    return CUsageReport::Instance().LastReported(dwKey, dwValue);
}

// Packs the entries the type takes (clearing them) and hands the report to
// the engine, which sends it to the service; nothing goes out when every
// taken entry was 0. No failure is reported to the caller.
int32_t CZRYloEngine::SumReport(uint32_t dwType) {
    const std::vector<uint8_t> payload = CUsageReport::Instance().SumReport(dwType);
    if (!payload.empty()) SendUsageReport(GetZRIMEngine(), payload, dwType);
    return 1;
}


// ---- the engine's notifications ----
// Each entry copies what the engine lends it (texts, lists, buffers) into
// its package and posts it; the handlers run on the UI thread.

bool CZRYloEngine::OnLoadComplete() {
    PostToUi([](CZRYloEngine& f) { f.Notify(f.m_u64OwnUin, YLOMSG_LOADCOMPLETE); });
    return true;
}

bool CZRYloEngine::OnLoginResult(uint32_t dwCode, const tag_st_stru16& text) {
    PostToUi([dwCode, text = FromRecord(text)](CZRYloEngine& f) { f.HandleLoginResult(dwCode, text); });
    return true;
}

void CZRYloEngine::HandleLoginResult(uint32_t dwCode, const CZRStringW& text) {
    IM_THREAD_ONLY(kUi);
    if (dwCode == 15 && !text.IsEmpty()) m_strLoginResultText = text;
    // A success fetches the own record whatever text came with it, so the own
    // number is known before anything else is asked of the facade.
    if (dwCode == 0) {
        m_u64OwnUin = EngineSelfUin();
        tag_user_info own;
        own.uUin = m_u64OwnUin;
        GetZRIMEngine()->GetUserInfo(m_u64OwnUin, own);
        m_dwOwnAddress = ByteSwap(own.dwIP);
        GetZRIMEngine()->Save(1);
    }
    Notify(m_u64OwnUin, YLOMSG_LOGINRESULT, uint64_t(int64_t(int32_t(dwCode))));
}

bool CZRYloEngine::OnServerKickout(const tag_st_stru16&) {
    PostToUi([](CZRYloEngine& f) { f.Notify(f.m_u64OwnUin, YLOMSG_KICKOUT); });
    return true;
}

bool CZRYloEngine::OnNetworkBorken() {
    PostToUi([](CZRYloEngine& f) { f.Notify(f.m_u64OwnUin, YLOMSG_NETBROKEN); });
    return true;
}

bool CZRYloEngine::OnMsgCome(ZRMSG::tagMsgPacket* pPacket) {
    if (!pPacket || pPacket->dwKind != 0) return true;
    // The text and one-byte elements, in their order.
    struct Elem {
        bool bText;
        CZRStringW strText;
        uint32_t dwFace;
    };
    std::vector<Elem> elems;
    for (tag_msg_elem* e : pPacket->arElems) {
        if (!e) continue;
        if (e->dwKind == MSG_ELEM_TEXT)
            elems.push_back({true, FromRecord(static_cast<tag_msg_elem_text*>(e)->strText), 0});
        else if (e->dwKind == MSG_ELEM_SYSFACE)
            elems.push_back({false, CZRStringW(), static_cast<tag_msg_elem_sysface*>(e)->dwFaceId & 0xFF});
    }
    if (elems.empty()) return true;
    const uint64_t receiver = pPacket->uReceiverUin, sender = pPacket->uSenderUin;
    PostToUi([receiver, sender, elems = std::move(elems)](CZRYloEngine& f) {
        for (const Elem& e : elems) {
            if (e.bText) {
                f.m_strLastText = e.strText;
                // The text itself stays with the facade (GetLastText); no address travels in the record.
                f.Notify(receiver, YLOMSG_TEXTMSG, sender);
            } else {
                f.Notify(receiver, YLOMSG_BYTEMSG, sender, e.dwFace);
            }
        }
    });
    return true;
}

bool CZRYloEngine::OnGetBuddyListFail() {
    PostToUi([](CZRYloEngine& f) { f.Notify(f.m_u64OwnUin, YLOMSG_BUDDYLIST_FAIL); });
    return true;
}

bool CZRYloEngine::OnBuddyListChange() {
    PostToUi([](CZRYloEngine& f) {
        f.Notify(f.m_u64OwnUin, YLOMSG_BUDDYLIST);
        GetZRIMEngine()->Save(0);
    });
    return true;
}

bool CZRYloEngine::OnBuddyTeamChange() {
    PostToUi([](CZRYloEngine& f) { f.Notify(f.m_u64OwnUin, YLOMSG_BUDDYTEAM); });
    return true;
}

void CZRYloEngine::NotifyUins(const UinList& uins) {
    for (size_t i = 0; i < uins.size(); ++i)
        Notify(m_u64OwnUin, YLOMSG_USERINFO, uins[i], i + 1 == uins.size() ? 1 : 0);
    GetZRIMEngine()->Save(0);
}

bool CZRYloEngine::OnStatusChange(const UinList& uins) {
    PostToUi([uins](CZRYloEngine& f) { f.NotifyUins(uins); });
    return true;
}

bool CZRYloEngine::OnUserInfoChange(const UinList& uins, uint32_t dwKind) {
    if (dwKind != 2) {
        PostToUi([uins](CZRYloEngine& f) { f.NotifyUins(uins); });
        return true;
    }
    // Detail information (kind 2) is reported for the own account alone: its
    // card shows the nickname that comes with it. The base information, which
    // reports changed nicknames too, may have come first and found nothing
    // changed, or may come with nothing new for it.
    PostToUi([uins](CZRYloEngine& f) {
        if (f.m_u64OwnUin && std::find(uins.begin(), uins.end(), f.m_u64OwnUin) != uins.end())
            f.NotifyUins(UinList{f.m_u64OwnUin});
    });
    return true;
}

bool CZRYloEngine::OnLongNicknameChange(const UinList& uins) {
    PostToUi([uins](CZRYloEngine& f) { f.NotifyUins(uins); });
    return true;
}

bool CZRYloEngine::OnUserRemarkChange(const UinList& uins) {
    PostToUi([uins](CZRYloEngine& f) { f.NotifyUins(uins); });
    return true;
}

bool CZRYloEngine::OnHeadInfoChange(const UinList& uins) {
    PostToUi([uins](CZRYloEngine& f) { f.NotifyUins(uins); });
    return true;
}

bool CZRYloEngine::OnTimerDataReport() {
    PostToUi([](CZRYloEngine& f) { f.SumReport(0); });
    return true;
}
