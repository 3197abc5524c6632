// The engine object's request table: every request reaches its component on
// the core thread (or, for the immediate queries, on the caller's thread), or
// refuses with its refusal notification; synchronous requests; requests made
// before the core thread runs; what posted records keep.
#include "engine/api/imengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/base/log.h"
#include "engine/base/rwlock.h"
#include "engine/core/imcore.h"
#include "engine/core/imnotify.h"
#include "platform/os/winmsg.h"
#include "tests/engine/api/engine_fakes.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"

namespace {

using engine_fakes::Event;
using engine_fakes::EventLog;
using engine_fakes::FakeParts;
using engine_fakes::RecordingNotify;
using engine_fakes::Texts;
using testsupport::LetCorePass;
using testsupport::RunOnCore;

// Gives the log hook, a plain function without a context argument, a way to the running case's
// event log. It is null outside a SlotTable case, and RefusalHook then drops what it hears.
EventLog* g_log = nullptr;

// Refusals for a component this build does not have are logged.
void RefusalHook(int, const char* module, const char* text) {
    // Null arguments are ruled out before strcmp and strstr read them. Only the engine's own lines
    // that contain " refused: no " go into the event log; any other log line would be an extra
    // event and break the exact comparisons of the table tests.
    if (g_log && module && text && std::strcmp(module, "IMEngine") == 0 && std::strstr(text, " refused: no "))
        g_log->Add(std::string("L:") + text);
}

tag_st_stru16 T(const char* s) { return tag_st_stru16(s, -1); }
// The terminating zero is not counted, so B("abc") is three bytes long, which is the 3 expected in
// "C:SaveAppData(3,0)".
tag_st_buf B(const char* s) {
    tag_st_buf b;
    b.Assign(s, int(std::strlen(s)));
    return b;
}

// The three numbers differ, so swapped arguments show in the recorded text: GetGroupMemInfo(kG,
// kM) has to log "C:GetGroupMemInfo(500001,10002)".
constexpr uint64_t kU = 10001;
constexpr uint64_t kG = 500001;
constexpr uint64_t kM = 10002;

enum Kind { A, S, I };

// One request with its expected outcome in both passes. The event lists are complete, so an event
// that is missing from them fails the row just as an absent one does.
struct Row {
    const char* name;
    Kind kind;
    // The returned value is what the test compares, and it need not be the request's own result:
    // for calls that answer through an out parameter the lambda returns whether the right content
    // arrived.
    std::function<bool(IIMEngine&)> viaEngine;
    std::function<bool(IZRIMEngine&)> viaFront;  // null: not offered to the shell
    std::vector<std::string> accepted;            // with the components saying yes
    std::vector<std::string> refused;             // with the components saying no
    bool retAccepted = true;                      // results of S and I requests
    bool retRefused = true;
};

// A row whose call reads the same through both interfaces.
template <class F>
Row Both(const char* name, Kind kind, F f, std::vector<std::string> ok, std::vector<std::string> no,
         bool retOk = true, bool retNo = true) {
    // The same generic lambda is stored twice and so compiled once against each interface. A call
    // that only one of them offers, or offers with other parameters, does not build here and needs
    // EngineOnly.
    return Row{name, kind, f, f, std::move(ok), std::move(no), retOk, retNo};
}
// For requests that record the same events whatever the component answers, which means that a
// refusal brings no notification. Only the return value may still differ between the passes,
// through retNo.
template <class F>
Row Same(const char* name, Kind kind, F f, std::vector<std::string> both, bool retOk = true, bool retNo = true) {
    return Both(name, kind, f, both, both, retOk, retNo);
}
// The null second callable leaves viaFront empty, which is the mark the front object's test uses
// to skip the row.
template <class F>
Row EngineOnly(const char* name, Kind kind, F f, std::vector<std::string> ok, std::vector<std::string> no,
               bool retOk = true, bool retNo = true) {
    return Row{name, kind, f, nullptr, std::move(ok), std::move(no), retOk, retNo};
}

// Records shared by the rows; the table keeps them alive.
struct Args {
    // The values set here come back in the expected texts, for example 777 in "C:RecvFile(777,9)"
    // and 10002 in "C:SetGroupMemCard(10002)", so changing one means changing the rows that use
    // it.
    Args() {
        member->uMemberUin = kM;
        packet->uReceiverUin = 777;
        // The second number of the file transfer events depends on the element's class: this one
        // gives 9, and the offline picture element used further down gives 5.
        auto* file = new tag_msg_elem_file();
        packet->AddElem(file);
        elem = file;
        prepare->uUin = kU;
        sysmsg->uUin = kM;
        custom->strPicPath[0] = T("/tmp/p.png");
    }
    // Gives back the one reference each record was created with. The element is left out because
    // it was added to the packet and goes with it.
    ~Args() {
        member->UnlockRelease();
        packet->UnlockRelease();
        prepare->UnlockRelease();
        sysmsg->UnlockRelease();
        attach->UnlockRelease();
        custom->UnlockRelease();
    }
    tag_group_mem_info* member = tag_group_mem_info::CreateInstance();
    ZRMSG::tagMsgPacket* packet = ZRMSG::tagMsgPacket::CreateInstance();
    // Borrowed from the packet, so it is valid only while the packet lives and must not be freed
    // separately.
    tag_msg_elem* elem = nullptr;
    addbuddy::tag_st_prepareaddbuddy_info* prepare = addbuddy::tag_st_prepareaddbuddy_info::CreateInstance();
    addbuddy::tag_st_sysmsgaddbuddy_info* sysmsg = addbuddy::tag_st_sysmsgaddbuddy_info::CreateInstance();
    tag_st_obj* attach = new tag_st_obj();
    tag_st_customhead_file* custom = tag_st_customhead_file::CreateInstance();
};

// The list holds bare pointers, each with a reference that the receiver has to give back. Clearing
// the list alone would leak the packets.
void ReleaseAll(MsgPacketPtrList& l) {
    for (auto* p : l) p->UnlockRelease();
    l.clear();
}

// Several lambdas capture the argument by reference, so it must outlive the returned rows. The
// fixture keeps it as a member for that reason, while the rows are local to each test.
std::vector<Row> Table(Args& a) {
    const std::string kGroupMissing = "CGroupEngine";
    std::vector<Row> rows;
    // A synchronous request reports through its return value alone. The refused pass therefore
    // expects the same single component event and no notification, with false as the result.
    rows.push_back(Both("LoadAppData", S, [](auto& e) { tag_st_buf d; return e.LoadAppData(d, 1); },
                        {"C:LoadAppData(1)"}, {"C:LoadAppData(1)"}, true, false));
    rows.push_back(Both("SaveAppData", S, [](auto& e) { return e.SaveAppData(B("abc"), 0); },
                        {"C:SaveAppData(3,0)"}, {"C:SaveAppData(3,0)"}, true, false));
    // With 0 the save is posted, and its outcome comes in OnSaveComplete, which is raised for
    // success and failure alike.
    rows.push_back(Both("Save", A, [](auto& e) { return e.Save(0); }, {"C:Save", "N:OnSaveComplete(1)"},
                        {"C:Save", "N:OnSaveComplete(0)"}));
    // With 1 the same method waits for the core thread. The outcome is then the return value, and
    // OnSaveComplete must not be raised as well.
    rows.push_back(Both("SaveSync", S, [](auto& e) { return e.Save(1); }, {"C:Save"}, {"C:Save"}, true, false));
    rows.push_back(Same("Free", A, [](auto& e) { return e.Free(); }, {"C:Free"}));
    rows.push_back(Same("SaveLoginInfo", A,
                        [](auto& e) {
                            LoginInfoList l(2);
                            l[0].strAccount = T("a1");
                            l[1].strAccount = T("a2");
                            return e.SaveLoginInfo(l);
                        },
                        {"C:SaveLoginInfo(a1;a2;)"}));
    // The refused pass also expects true here: neither the result nor the single filled entry
    // depends on the component's yes or no.
    rows.push_back(Same("QueryLoginInfo", S,
                        [](auto& e) {
                            pt_ar<tag_st_login_info> l;
                            return e.QueryLoginInfo(l, T("acc")) && l.size() == 1;
                        },
                        {"C:QueryLoginInfo(acc)"}));
    rows.push_back(EngineOnly("SwtichToBackground", A, [](IIMEngine& e) { return e.SwtichToBackground(); },
                              {"C:SwtichToBackground"}, {"C:SwtichToBackground"}));
    rows.push_back(EngineOnly("SwitchToForeground", A, [](IIMEngine& e) { return e.SwitchToForeground(); },
                              {"C:SwitchToForeground"}, {"C:SwitchToForeground"}));
    // A refused sign-in has reported its own result: the engine adds none.
    rows.push_back(Same("Login", A, [](auto& e) { return e.Login(T("alice"), T("pw"), 1, 10, 0); },
                        {"C:Login(alice,pw,1,10,0)"}));
    rows.push_back(EngineOnly("SigLogin", A,
                              [](IIMEngine& e) { return e.SigLogin(T("alice"), T("pw"), 1, 10, 0, B("sig!")); },
                              {"C:SigLogin(alice,pw,1,10,0,4)"}, {"C:SigLogin(alice,pw,1,10,0,4)"}));
    rows.push_back(Same("ReLogin", A, [](auto& e) { return e.ReLogin(); }, {"C:ReLogin"}));
    rows.push_back(Same("ChangeStatus", A, [](auto& e) { return e.ChangeStatus(40); }, {"C:ChangeStatus(40)"}));
    rows.push_back(Both("SetLongNickname", A, [](auto& e) { return e.SetLongNickname(T("x")); },
                        {"C:SetLongNickname(x)"}, {"C:SetLongNickname(x)", "N:OnSetLongNicknameResult(0)"}));
    rows.push_back(Both("SetGroupMemCardInfo", A, [&a](auto& e) { return e.SetGroupMemCardInfo(a.member); },
                        {"C:SetGroupMemCard(10002)"},
                        {"C:SetGroupMemCard(10002)", "N:OnSetGroupMemCardInfoResult(0,10002)"}));
    rows.push_back(Both("SetGroupMsgMask", A, [](auto& e) { return e.SetGroupMsgMask({{kG, 1}}); },
                        {"C:SetGroupMsgMask(1)"}, {"C:SetGroupMsgMask(1)", "N:OnSetGroupMsgMaskResult(0)"}));
    rows.push_back(Both("SetGroupMsgConfigOfPC", A, [](auto& e) { return e.SetGroupMsgConfigOfPC(kG, 7, 1); },
                        {"C:SetGroupMsgConfigOfPC(500001,7,1)"},
                        {"C:SetGroupMsgConfigOfPC(500001,7,1)", "N:OnSetGroupMsgConfigOfPCResult(0,500001)"}));
    rows.push_back(Same("SetGroupMsgSave", A, [](auto& e) { return e.SetGroupMsgSave({{kG, 0}}); },
                        {"C:SetGroupMsgSave(1)"}));
    // No component call is recorded for a send. In both passes the one event is the result
    // notification, which names the packet's receiver, 777, with the result 0.
    rows.push_back(Same("SendMsg", A, [&a](auto& e) { return e.SendMsg(a.packet); },
                        {"N:OnSendMsgResult(777,0)"}));
    rows.push_back(Both("QueryRecentMsg", S,
                        [](auto& e) {
                            MsgPacketPtrList l;
                            bool ok = e.QueryRecentMsg(kU, l);
                            // The size has to be read before ReleaseAll, which empties the list.
                            bool filled = l.size() == 1;
                            ReleaseAll(l);
                            return ok && filled;
                        },
                        {"C:QueryRecentMsg(10001)"}, {"C:QueryRecentMsg(10001)"}, true, false));
    // The returned value says only that the query was posted; the answer comes in the
    // notification. The 2 in the component's event is the number of values bound to the query
    // text, one integer and one text.
    rows.push_back(Both("QueryHistoryMsg", A,
                        [](auto& e) {
                            MsgPacketPtrList l;
                            MsgQueryValueList v = {tagMsgQueryValue::Int(1), tagMsgQueryValue::Text("t")};
                            bool ok = e.QueryHistoryMsg(tag_st_str("sel"), v, l);
                            ReleaseAll(l);
                            return ok;
                        },
                        {"C:QueryHistoryMsg(sel,2)", "N:OnQueryHistoryMsg(1,sel,1)"},
                        {"C:QueryHistoryMsg(sel,2)", "N:OnQueryHistoryMsg(0,sel,1)"}));
    rows.push_back(Both("QueryHistoryMsgCount", A,
                        [](auto& e) {
                            // The 7 travels with the request and is logged by the component as the
                            // last number of its event. The component's answer, 99, goes into the
                            // request's own count and appears only in the notification.
                            uint32_t count = 7;
                            bool ok = e.QueryHistoryMsgCount(tag_st_str("cnt"), {tagMsgQueryValue::Int(5)}, count);
                            // The posted request worked on a copy.
                            return ok && count == 7;
                        },
                        {"C:QueryHistoryMsgCount(cnt,1,7)", "N:OnQueryHistoryMsgCount(1,cnt,99)"},
                        {"C:QueryHistoryMsgCount(cnt,1,7)", "N:OnQueryHistoryMsgCount(0,cnt,99)"}));
    // The four numbers are the low and high halves of two 64-bit values. The component gets 2 *
    // 2^32 + 1 = 8589934593 and 4 * 2^32 + 3 = 17179869187, while the notification gives the
    // halves back as 1, 2, 3, 4. Swapped halves would show in either event.
    rows.push_back(Both("DeleteHistoryMsg", A, [](auto& e) { return e.DeleteHistoryMsg(1, 2, 3, 4); },
                        {"C:DeleteHistoryMsg(8589934593,17179869187)", "N:OnDeleteHistoryMsg(1,1,2,3,4)"},
                        {"C:DeleteHistoryMsg(8589934593,17179869187)", "N:OnDeleteHistoryMsg(0,1,2,3,4)"}));
    rows.push_back(Same("UploadCustomHead", A, [&a](auto& e) { return e.UploadCustomHead(a.custom); },
                        {"C:UploadCustomHead(/tmp/p.png)"}));
    rows.push_back(Both("SetUserRemark", A, [](auto& e) { return e.SetUserRemark(kU, T("r")); },
                        {"C:SetUserRemark(10001,r)"},
                        {"C:SetUserRemark(10001,r)", "N:OnSetUserRemarkResult(0,10001)"}));
    rows.push_back(Same("UpdateAUserRemark", A, [](auto& e) { return e.UpdateAUserRemark(kU); },
                        {"C:UpdateAUserRemark(10001)"}));
    rows.push_back(Same("SetUserHeadInfo", A, [](auto& e) { return e.SetUserHeadInfo(kU, T("/h"), 1); },
                        {"C:SetUserHeadInfo(10001,/h,1)"}));
    rows.push_back(Same("UpdateABuddyDetailInfo", A, [](auto& e) { return e.UpdateABuddyDetailInfo(kU); },
                        {"C:UpdateABuddyDetailInfo(10001)"}));
    rows.push_back(Same("UpdateAGroupInfo", A, [](auto& e) { return e.UpdateAGroupInfo(kG); },
                        {"C:UpdateAGroupInfo(500001)"}));
    rows.push_back(Both("UpdateGroupMemDetailCardInfo", A,
                        [](auto& e) { return e.UpdateGroupMemDetailCardInfo(kG, kM); },
                        {"C:UpdateGroupMemDetailCard(500001,10002)"},
                        {"C:UpdateGroupMemDetailCard(500001,10002)", "N:OnUpdateGroupMemDetailCardInfo(500001,10002,0)"}));
    rows.push_back(Same("SetRecentRoma", A, [](auto& e) { return e.SetRecentRoma(1); }, {"C:SetRecentRoma(1)"}));
    // Only the low 32 bits of the uin go on.
    rows.push_back(Same("DeleteRecent", A, [](auto& e) { return e.DeleteRecent(1, (uint64_t(1) << 32) | kU); },
                        {"C:DeleteRecent(1,10001)"}));
    rows.push_back(Same("ClearRecent", A, [](auto& e) { return e.ClearRecent(); }, {"C:ClearRecent"}));
    rows.push_back(Same("FindUser", A, [](auto& e) { return e.FindUser(kU); }, {"C:FindUser(10001)"}));
    rows.push_back(Both("PrepareAddBuddy", A, [](auto& e) { return e.PrepareAddBuddy(kU); },
                        {"C:PrepareAddBuddy(10001)"},
                        {"C:PrepareAddBuddy(10001)", "N:OnPrepareAddBuddyResult(0,10001)"}));
    // A refusal has no common result value. This one and AcceptAddBuddy's carry 3, FindGroup's
    // carries 1 and SetUserRemark's carries 0, so a new row has to take the value its own
    // notification uses.
    rows.push_back(Both("RequestAddBuddy", A, [&a](auto& e) { return e.RequestAddBuddy(a.prepare); },
                        {"C:RequestAddBuddy(10001)"},
                        {"C:RequestAddBuddy(10001)", "N:OnRequestAddBuddyResult(3,10001)"}));
    rows.push_back(Both("AcceptAddBuddy", A, [&a](auto& e) { return e.AcceptAddBuddy(a.sysmsg); },
                        {"C:AcceptAddBuddy(10002)"},
                        {"C:AcceptAddBuddy(10002)", "N:OnAcceptAddBuddyResult(3,10002)"}));
    // Unlike accepting, refusing a buddy request is silent when the component says no: no
    // notification is raised, and the caller cannot tell from the returned true.
    rows.push_back(Same("RefuseAddBuudy", A, [&a](auto& e) { return e.RefuseAddBuudy(a.sysmsg); },
                        {"C:RefuseAddBuddy(10002)"}));
    rows.push_back(Both("FindGroup", A, [](auto& e) { return e.FindGroup(123456); }, {"C:FindGroup(123456)"},
                        {"C:FindGroup(123456)", "N:OnFindGroupResult(1,123456,)"}));
    rows.push_back(Both("DirectJoinGroup", A, [](auto& e) { return e.DirectJoinGroup(kG, 99); },
                        {"C:DirectJoinGroup(500001,99)"},
                        {"C:DirectJoinGroup(500001,99)", "N:OnDirectJoinGroupResult(0,500001,99,0,)"}));
    rows.push_back(Both("RequestJoinGroup", A, [](auto& e) { return e.RequestJoinGroup(kG, B("b"), T("hi")); },
                        {"C:RequestJoinGroup(500001,1,hi)"},
                        {"C:RequestJoinGroup(500001,1,hi)", "N:OnRequestJoinGroupResult(0,500001,)"}));
    rows.push_back(Both("AcceptInvite", A, [](auto& e) { return e.AcceptInvite(kG, kM, B("b")); },
                        {"C:AcceptInvite(500001,10002,1)"},
                        {"C:AcceptInvite(500001,10002,1)", "N:OnAcceptInviteResult(0,500001,10002)"}));
    rows.push_back(Same("DenyInvite", A, [](auto& e) { return e.DenyInvite(kG, kM, T("no"), B("b")); },
                        {"C:DenyInvite(500001,10002,no,1)"}));
    rows.push_back(Both("AdmInviteUser", A, [](auto& e) { return e.AdmInviteUser(kG, {1, 2, 3}); },
                        {"C:AdmInviteUser(500001,3)"},
                        {"C:AdmInviteUser(500001,3)", "N:OnAdmInviteUserResult(0,500001,3)"}));
    rows.push_back(Both("AdmAcceptJoinRequest", A, [](auto& e) { return e.AdmAcceptJoinRequest(kG, kM, B("b")); },
                        {"C:AdmAcceptJoinRequest(500001,10002,1)"},
                        {"C:AdmAcceptJoinRequest(500001,10002,1)", "N:OnAdmAcceptJoinRequestResult(0,500001,10002)"}));
    rows.push_back(Both("AdmDenyJoinRequest", A,
                        [](auto& e) { return e.AdmDenyJoinRequest(kG, kM, T("no"), B("b")); },
                        {"C:AdmDenyJoinRequest(500001,10002,no,1)"},
                        {"C:AdmDenyJoinRequest(500001,10002,no,1)", "N:OnAdmDenyJoinRequestResult(0,500001,10002)"}));
    // The refusal hands back the uin, the kind and the attached object of the request, which lets
    // the receiver match it to what was asked.
    rows.push_back(Both("GetValidateCode", A, [&a](auto& e) { return e.GetValidateCode(kU, 2, a.attach); },
                        {"C:GetValidateCode(10001,2)"},
                        {"C:GetValidateCode(10001,2)", "N:OnGetValidateCode(0,0,,10001,2,attach)"}));
    rows.push_back(Both("CheckValidateCode", A,
                        [&a](auto& e) { return e.CheckValidateCode(kU, 2, T("a"), T("b"), a.attach); },
                        {"C:CheckValidateCode(10001,2,a,b)"},
                        {"C:CheckValidateCode(10001,2,a,b)", "N:OnCheckValidateCode(0,0,10001,2,attach)"}));
    // The engine hands out a record that the caller must release, and a count of 1 shows that
    // nobody else holds it. A refusal leaves the pointer null, which the lambda turns into false.
    // The row is not shared because the front object's method fills a record of the caller's
    // instead of handing one out.
    rows.push_back(EngineOnly("GetUserInfo", I,
                              [](IIMEngine& e) {
                                  tag_user_info* p = nullptr;
                                  e.GetUserInfo(kU, &p);
                                  if (!p) return false;
                                  bool ok = p->uUin == kU && engine_fakes::U8(p->strNK) == "nick" && p->RefCount() == 1;
                                  p->UnlockRelease();
                                  return ok;
                              },
                              {"C:GetUserInfo(10001)"}, {"C:GetUserInfo(10001)"}, true, false));
    // The lambda's result is whether exactly the expected list came. The buddy, stranger and
    // blacker lists hold 1, 2 and 3, so a getter wired to the wrong list fails. The lists are
    // filled in both passes, hence no false for the refused one.
    rows.push_back(Same("GetBuddyList", I, [](auto& e) { UinList l; e.GetBuddyList(l); return l == UinList{1}; },
                        {"C:GetBuddyList"}));
    rows.push_back(Same("GetStrangerList", I, [](auto& e) { UinList l; e.GetStrangerList(l); return l == UinList{2}; },
                        {"C:GetStrangerList"}));
    rows.push_back(Same("GetBlackerList", I, [](auto& e) { UinList l; e.GetBlackerList(l); return l == UinList{3}; },
                        {"C:GetBlackList"}));
    rows.push_back(Same("GetUinListByType", I, [](auto& e) { UinList l; return e.GetUinListByType(2, l); },
                        {"C:GetRecentList(2)"}, true, false));
    rows.push_back(Same("QueryUinValueByType", I,
                        [](auto& e) {
                            // The value is looked at only after the call has said yes, so a
                            // refusal counts as false whatever it leaves in v.
                            uint32_t v = 0;
                            return e.QueryUinValueByType(3, kU, v) && v == 5;
                        },
                        {"C:GetRecentContactTime(3,10001)"}, true, false));
    rows.push_back(Same("GetTeamList", I,
                        [](auto& e) {
                            TeamPtrList l;
                            e.GetTeamList(l);
                            bool ok = l.size() == 1;
                            for (auto* t : l) t->UnlockRelease();
                            return ok;
                        },
                        {"C:GetTeamList"}));
    rows.push_back(Same("GetGroupList", I, [](auto& e) { UinList l; return e.GetGroupList(l); }, {"C:GetGroupList"},
                        true, false));
    rows.push_back(Same("GetGroupInfo", I,
                        [](auto& e) {
                            // Starts as null so that a refusal which hands out nothing reads as
                            // false. A record that does come carries a reference, which is
                            // released after its number has been compared.
                            tag_group_info* p = nullptr;
                            e.GetGroupInfo(kG, &p);
                            bool ok = p && p->uUIN == kG;
                            if (p) p->UnlockRelease();
                            return ok;
                        },
                        {"C:GetGroupInfo(500001)"}, true, false));
    rows.push_back(Same("GetGroupMemInfo", I,
                        [](auto& e) {
                            tag_group_mem_info* p = nullptr;
                            e.GetGroupMemInfo(kG, kM, &p);
                            bool ok = p && p->uMemberUin == kM;
                            if (p) p->UnlockRelease();
                            return ok;
                        },
                        {"C:GetGroupMemInfo(500001,10002)"}, true, false));
    // The element given here belongs to the packet. What happens to one that does not is covered
    // by PostedRecordsKeepWhatTheyCarry.
    rows.push_back(Both("RecvFile", A, [&a](auto& e) { return e.RecvFile(a.packet, a.elem); },
                        {"C:RecvFile(777,9)"}, {"C:RecvFile(777,9)", "N:OnTransferComplete(9,0)"}));
    rows.push_back(Same("CancelFileTransfer", A, [&a](auto& e) { return e.CancelFileTransfer(a.packet, a.elem); },
                        {"C:CancelFileTransfer(777,9)"}));
    rows.push_back(Same("RefuseRecvFile", A, [&a](auto& e) { return e.RefuseRecvFile(a.packet, a.elem); },
                        {"C:RefuseRecvFile(777,9)"}));
    rows.push_back(Same("OnTimeReport", A, [](auto& e) { return e.OnTimeReport(B("r"), 1); },
                        {"C:OnTimeReport(1,1)"}));
    rows.push_back(Same("RealtimeReport", A, [](auto& e) { return e.RealtimeReport(1, B("r")); },
                        {"C:RealtimeReport(1,1)"}));
    // The four sink registrations leave nothing in the event log, so the returned true is all they
    // show. A component call, a notification or a logged refusal would fail the row.
    rows.push_back(Same("RegisterServerPushSink", A, [](auto& e) { return e.RegisterServerPushSink(129); },
                        {}));
    rows.push_back(Same("RegisterSysMsgSink", A, [](auto& e) { return e.RegisterSysMsgSink(193); },
                        {}));
    rows.push_back(Same("RegisterOldSysMsgSink", A, [](auto& e) { return e.RegisterOldSysMsgSink(1); },
                        {}));
    rows.push_back(Same("RegisterServerPushCCMsgSink", A, [](auto& e) { return e.RegisterServerPushCCMsgSink(11); },
                        {}));
    rows.push_back(Same("SendCSCmd", A, [](auto& e) { return e.SendCSCmd(436, 7, B("abc"), 0); },
                        {"C:SendCSCmd(436,7,3,0)"}));
    // Kind 1 is turned into ticket 17 on the way to the component. The text is compared only when
    // the call succeeds, so the refused pass gives false.
    rows.push_back(Same("GetSignature", S,
                        [](auto& e) {
                            tag_st_stru16 text;
                            return e.GetSignature(1, text) && engine_fakes::U8(text) == "ABCD";
                        },
                        {"C:GetCachedTicket(17)"}, true, false));
    // A kind other than 1 never gets as far as the component: no event is expected and the result
    // is false even while the components say yes.
    rows.push_back(Same("GetSignature of another kind", S,
                        [](auto& e) {
                            tag_st_stru16 text;
                            return e.GetSignature(2, text);
                        },
                        {}, false, false));
    rows.push_back(Same("UpdateSignature", A, [](auto& e) { return e.UpdateSignature(1); }, {"C:UpdateSignature"}));
    // Any other kind is refused at once, on every thread, and posts nothing.
    rows.push_back(Same("UpdateSignature of another kind", S, [](auto& e) { return e.UpdateSignature(2); }, {},
                        false, false));
    rows.push_back(Same("GetMyYloCenterUrl", A, [](auto& e) { return e.GetMyYloCenterUrl(); },
                        {"C:GetMyYloCenterUrl"}));
    rows.push_back(Same("GetAGroupCommunityUrl", A, [](auto& e) { return e.GetAGroupCommunityUrl(kG); },
                        {"C:GetAGroupCommunityUrl(500001)"}));
    rows.push_back(Same("GetTempSessionType", S,
                        [](auto& e) {
                            uint32_t t = 0;
                            return e.GetTempSessionType(kU, t);
                        },
                        {"C:GetTempSessionType(10001)"}, true, false));
    rows.push_back(Both("ReportCamraStatus", A, [](auto& e) { return e.ReportCamraStatus(1); },
                        {"C:ReportCamraStatus(1)"}, {"C:ReportCamraStatus(1)", "N:OnReportCamraStatus(1,0,1)"}));
    rows.push_back(Same("UpdateBlackList", A, [](auto& e) { return e.UpdateBlackList(); }, {"C:UpdateBlackList"}));
    rows.push_back(Same("UpdateReverseBuddyList", A, [](auto& e) { return e.UpdateReverseBuddyList(); },
                        {"C:UpdateReverseBuddyList"}));
    return rows;
}

// Puts fake components into the shared engine object and collects component calls, refusal log
// lines and notifications in one log, so that a row can be compared with a single ordered list.
class SlotTable : public ::testing::Test {
protected:
    // The log pointer is set before the hook is installed, so no refusal is lost between the two.
    void SetUp() override {
        g_log = &log;
        IMLogSetHook(&RefusalHook);
        GetIMEngine()->SetParts(parts.Parts());
    }
    // The engine object and the log hook outlive the case, while the fakes and the log are
    // destroyed with the fixture. Both must be detached here, or later calls would reach objects
    // that are gone.
    void TearDown() override {
        IMLogSetHook(nullptr);
        GetIMEngine()->SetParts(tag_engine_parts());
        g_log = nullptr;
    }

    // Every event ran on the expected thread: components and refusal logs on
    // the core thread (the caller's for immediate queries), notifications on
    // notifyThread.
    void CheckThreads(const Row& row, const std::vector<Event>& events, uint32_t notifyThread) {
        for (const Event& e : events) {
            // The first letter of a text tells its sort: 'N' is a notification, while 'C' and 'L'
            // events follow the row's kind. For a refused SetUserRemark through the front object,
            // the component event must be on the core thread and the notification on the UI
            // thread.
            uint32_t want = e.text[0] == 'N' ? notifyThread
                            : row.kind == I  ? os::CurrentThreadId()
                                             : GetCoreThreadId();
            EXPECT_EQ(e.thread, want) << e.text;
        }
    }

    // Declared first because the fakes and the recorder refer to it: members are destroyed in
    // reverse order, so the log outlasts both.
    EventLog log;
    FakeParts parts{log};
    RecordingNotify notify{log};
    Args args;
};

// Called from this thread (not the core thread), through the engine object;
// notifications reach the notify object on the core thread.
TEST_F(SlotTable, EveryRequestReachesItsComponentOrRefuses) {
    ASSERT_TRUE(GetIMEngine()->Initialize(T("/data/dir"), &notify));
    // Checks that start-up opened the store with the given folder, and empties the log; otherwise
    // this event would be counted against the first row.
    EXPECT_EQ(Texts(log.Take()), std::vector<std::string>{"C:InitStore(/data/dir)"});
    auto rows = Table(args);
    // Catches a row that was dropped by accident. The number has to be changed whenever a row is
    // added or removed.
    EXPECT_EQ(rows.size(), 78u);
    for (bool yes : {true, false}) {
        parts.result = yes;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (yes ? " (accepted)" : " (refused)"));
            bool ret = row.viaEngine(*GetIMEngine());
            // A posted request has only been queued when the call returns. The log may be taken
            // only after the core thread has worked through it, or the events would turn up in the
            // next row.
            LetCorePass();
            auto events = log.Take();
            EXPECT_EQ(Texts(events), yes ? row.accepted : row.refused);
            // For posted requests true means only that the queue took them; a component's refusal
            // shows in the events and not in the result.
            EXPECT_EQ(ret, row.kind == A ? true : (yes ? row.retAccepted : row.retRefused));
            CheckThreads(row, events, GetCoreThreadId());
        }
    }
}

// The same through the front object from a UI thread: the notifications
// arrive on this thread through its message loop.
TEST_F(SlotTable, TheFrontObjectForwardsEveryOfferedRequest) {
    ASSERT_TRUE(GetZRIMEngine()->Initialize(T("/data/dir"), &notify));
    // Drops the event of opening the store, which belongs to no row.
    log.Take();
    const uint32_t ui = os::CurrentThreadId();
    auto rows = Table(args);
    for (bool yes : {true, false}) {
        parts.result = yes;
        for (const Row& row : rows) {
            // Calling an empty std::function would throw, so rows that the shell is not offered
            // are left out.
            if (!row.viaFront) continue;
            SCOPED_TRACE(std::string(row.name) + (yes ? " (accepted)" : " (refused)"));
            const auto& want = yes ? row.accepted : row.refused;
            bool ret = row.viaFront(*GetZRIMEngine());
            // After this the component's events are in the log, and any notification is waiting in
            // this thread's message queue.
            LetCorePass();
            // Ends as soon as the expected number of events is there, or after a bounded number of
            // rounds, so that a missing notification fails the comparison below and does not hang
            // the test. When the component's event alone makes up the number, as for ChangeStatus,
            // the loop is not entered and no message is dispatched.
            for (int i = 0; i < 100000 && log.Size() < want.size(); ++i) {
                os::WindowMessage m;
                while (os::PeekMessage(m)) os::DispatchMessage(m);
                if (log.Size() < want.size()) os::RealSleep(1);
            }
            auto events = log.Take();
            auto got = Texts(events);
            auto sorted = want;
            // Which events came, and how often, is compared without regard to their order; sorting
            // keeps duplicates. The exact order is checked by the test through the engine object.
            std::sort(got.begin(), got.end());
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(got, sorted);
            EXPECT_EQ(ret, row.kind == A ? true : (yes ? row.retAccepted : row.retRefused));
            CheckThreads(row, events, ui);
        }
    }
    // A surplus notification is not always picked up by its own row, since the loop stops at the
    // expected number. One still waiting after the last row is caught here.
    EXPECT_EQ(os::PostedMessageCount(), 0u);
}

// ---- synchronous requests ----

TEST(SyncRequests, FailAtOnceBeforeTheCoreThreadRuns) {
    EventLog log;
    FakeParts parts(log);
    GetIMEngine()->SetParts(parts.Parts());
    // Holds only in a process whose core thread has not been started. Any case that calls
    // Initialize or EnsureCoreThread first would make this one stop here.
    ASSERT_EQ(GetCoreThreadId(), 0u);
    IIMEngine& e = *GetIMEngine();
    tag_st_buf data;
    pt_ar<tag_st_login_info> logins;
    MsgPacketPtrList packets;
    tag_st_stru16 text;
    uint32_t type = 0;
    EXPECT_FALSE(e.LoadAppData(data, 0));
    EXPECT_FALSE(e.SaveAppData(B("x"), 0));
    EXPECT_FALSE(e.Save(1));
    EXPECT_FALSE(e.QueryLoginInfo(logins, T("")));
    EXPECT_FALSE(e.QueryRecentMsg(kU, packets));
    EXPECT_FALSE(e.GetSignature(1, text));
    EXPECT_FALSE(e.GetTempSessionType(kU, type));
    EXPECT_EQ(log.Size(), 0u);
    // Nothing may be left in the queue by the failed calls. A synchronous request answers into the
    // caller's variables, so one that ran later would write to locals that no longer exist.
    EXPECT_EQ(CMsgTimerQueue::Instance()->WaitingCount(), 0u);
    EXPECT_TRUE(data.IsEmpty());
    GetIMEngine()->SetParts(tag_engine_parts());
}

TEST(SyncRequests, AnsweredByTheCoreThread) {
    EventLog log;
    FakeParts parts(log);
    GetIMEngine()->SetParts(parts.Parts());
    // Starts the core thread without Initialize, so no store is opened and the log holds just the
    // two loads.
    testsupport::EnsureCoreThread();
    tag_st_buf data;
    EXPECT_TRUE(GetIMEngine()->LoadAppData(data, 2));
    // The text is built from the pointer and the length because the loaded bytes need not end in a
    // zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.pData), data.dwLen), "app");
    // On the core thread itself the call runs in place.
    bool inPlace = false;
    // Queueing the request and waiting for it here would never end, because the waiting thread is
    // the one that has to run it.
    RunOnCore([&] {
        tag_st_buf d;
        inPlace = GetIMEngine()->LoadAppData(d, 3);
    });
    EXPECT_TRUE(inPlace);
    auto events = log.Take();
    ASSERT_EQ(Texts(events), (std::vector<std::string>{"C:LoadAppData(2)", "C:LoadAppData(3)"}));
    for (const Event& ev : events) EXPECT_EQ(ev.thread, GetCoreThreadId());
    GetIMEngine()->SetParts(tag_engine_parts());
}

// ---- asynchronous requests before the core thread runs ----

class BeforeStart : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the body from running, so no case of this fixture goes on
        // with a core thread already at work.
        ASSERT_EQ(GetCoreThreadId(), 0u);
        GetIMEngine()->SetParts(parts.Parts());
    }
    void TearDown() override { GetIMEngine()->SetParts(tag_engine_parts()); }
    EventLog log;
    FakeParts parts{log};
};

TEST_F(BeforeStart, RequestsWaitAndRunInOrder) {
    // The distinct numbers show the order in which the requests run. True means that the request
    // was queued; the empty log below shows that none ran on the calling thread.
    for (uint16_t s = 1; s <= 5; ++s) EXPECT_TRUE(GetIMEngine()->ChangeStatus(s));
    EXPECT_EQ(log.Size(), 0u);
    testsupport::EnsureCoreThread();
    LetCorePass();
    auto events = log.Take();
    EXPECT_EQ(Texts(events), (std::vector<std::string>{"C:ChangeStatus(1)", "C:ChangeStatus(2)", "C:ChangeStatus(3)",
                                                       "C:ChangeStatus(4)", "C:ChangeStatus(5)"}));
    for (const Event& e : events) EXPECT_EQ(e.thread, GetCoreThreadId());
}

TEST_F(BeforeStart, AFullQueueRefusesTheRequest) {
    testsupport::LogCapture capture;
    // Counts from 0 to 1000 inclusive, so 1001 requests are accepted and the next one is the first
    // to be refused.
    for (int i = 0; i <= 1000; ++i) ASSERT_TRUE(GetIMEngine()->ChangeStatus(uint16_t(i))) << i;
    // A full queue is the case in which a posted request returns false. It is logged, and the
    // request is gone: it does not run once the core thread starts.
    EXPECT_FALSE(GetIMEngine()->SetLongNickname(T("late")));
    EXPECT_TRUE(capture.Contains("IMEngine", "SetLongNickname: the core queue refused the request"));
    testsupport::EnsureCoreThread();
    // The result of the wait is not looked at, so the count is compared once more below, where a
    // wait that ran out shows as a failure.
    testsupport::WaitUntil([&] { return log.Size() == 1001; });
    EXPECT_EQ(log.Size(), 1001u);
}

// Saves asked for while one waits to start are served by it (it runs after
// the changes that asked for them); one asked for after another request was
// posted, or after it started, runs too.
TEST_F(BeforeStart, SavesWaitingTogetherRunOnce) {
    RecordingNotify notify(log);
    // Set directly because Initialize, the usual way, would start the core thread, and these
    // requests have to wait first.
    SetIMNotify(&notify);
    // One dropped unrun by a stop of the core queue serves nothing.
    EXPECT_TRUE(GetIMEngine()->Save(0));
    // Closing the queue throws the waiting save away. If the engine still took it to be waiting,
    // the saves below would be merged into one that never runs.
    CMsgTimerQueue::Instance()->Close();
    CMsgTimerQueue::Instance()->Open();
    // All three report success although a single save will run. The later one is not merged,
    // because the waiting save runs before the status change and would miss it: five requests thus
    // give save, status change, save.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(GetIMEngine()->Save(0));
    EXPECT_TRUE(GetIMEngine()->ChangeStatus(1));
    EXPECT_TRUE(GetIMEngine()->Save(0));
    testsupport::EnsureCoreThread();
    LetCorePass();
    EXPECT_EQ(Texts(log.Take()), (std::vector<std::string>{"C:Save", "N:OnSaveComplete(1)", "C:ChangeStatus(1)",
                                                           "C:Save", "N:OnSaveComplete(1)"}));
    // The earlier saves have finished by now, so this one finds none waiting and must run by
    // itself.
    EXPECT_TRUE(GetIMEngine()->Save(0));
    LetCorePass();
    EXPECT_EQ(Texts(log.Take()), (std::vector<std::string>{"C:Save", "N:OnSaveComplete(1)"}));
    SetIMNotify(nullptr);
}

// What a posted record keeps while it waits: copies of texts and in/out
// values, a reference on plain records, a copy of a record that carries its
// store's lock, the caller's element when it belongs to the packet.
TEST_F(BeforeStart, PostedRecordsKeepWhatTheyCarry) {
    RecordingNotify notify(log);
    SetIMNotify(&notify);

    tag_st_stru16 account = T("alice");
    EXPECT_TRUE(GetIMEngine()->Login(account, T("pw"), 0, 10, 0));
    // Changed while the request waits; the component must still see "alice".
    account = T("mallory");

    ZRMSG::tagMsgPacket* packet = ZRMSG::tagMsgPacket::CreateInstance();
    packet->uReceiverUin = 5;
    // The packet takes this element over, so a request that holds the packet can keep the plain
    // pointer to it.
    auto* own = new tag_msg_elem_file();
    packet->AddElem(own);
    // Lives on this function's stack and is in no packet. A reference on the packet would not keep
    // it alive, so the request needs a copy of it.
    tag_msg_elem_offlinepic foreign;
    EXPECT_TRUE(GetIMEngine()->SendMsg(packet));
    // One reference is the test's own, the other belongs to the waiting record.
    EXPECT_EQ(packet->RefCount(), 2);
    // Filled on the core thread and read here after LetCorePass. The pointers serve for comparison
    // only and must not be followed, since a copy may be freed together with its request.
    std::vector<const tag_msg_elem*> seen;
    notify.onElem = [&](ZRMSG::tagMsgPacket* p, tag_msg_elem* e) {
        EXPECT_EQ(p, packet);
        seen.push_back(e);
    };
    EXPECT_TRUE(GetIMEngine()->RecvFile(packet, own));
    EXPECT_TRUE(GetIMEngine()->RecvFile(packet, &foreign));

    CRWLock storeLock;
    tag_group_mem_info* stored = tag_group_mem_info::CreateInstance();
    stored->uMemberUin = kM;
    stored->SetLock(&storeLock);
    EXPECT_TRUE(GetIMEngine()->SetGroupMemCardInfo(stored));
    // The record waits with a copy: the store's record and lock are free.
    EXPECT_EQ(stored->RefCount(), 1);
    // Would block if the waiting record held the store's lock. The number changed under it must
    // not reach the request, which was posted with 10002 and is expected to log that, not 1.
    storeLock.WrLock();
    stored->uMemberUin = 1;
    storeLock.UnLock();

    // Gives up the test's reference while three requests still need the packet; from here their
    // references alone keep it alive.
    packet->UnlockRelease();
    // The media requests are refused, so their elements come back in the refusals.
    parts.result = false;
    // Everything above was set up with no core thread running, so no request could run early and
    // see a half-prepared state.
    testsupport::EnsureCoreThread();
    LetCorePass();
    // Only after the core thread has worked through the queue, or the notifications would have
    // nowhere to go; and before the recorder, a local object, is destroyed.
    SetIMNotify(nullptr);
    EXPECT_EQ(Texts(log.Take()),
              (std::vector<std::string>{"C:Login(alice,pw,0,10,0)", "N:OnSendMsgResult(5,0)", "C:RecvFile(5,9)",
                                        "N:OnTransferComplete(9,0)", "C:RecvFile(5,5)", "N:OnTransferComplete(5,0)",
                                        "C:SetGroupMemCard(10002)", "N:OnSetGroupMemCardInfoResult(0,10002)"}));
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], own);
    // The element came back with the same class number, 5, but at another address, which shows
    // that the request carried a copy.
    EXPECT_NE(seen[1], &foreign);
    stored->SetLock(nullptr);
    stored->UnlockRelease();
}

// ---- start-up ----

TEST(EngineInitialize, WithoutNotifyObjectStartsNothing) {
    EventLog log;
    FakeParts parts(log);
    GetIMEngine()->SetParts(parts.Parts());
    testsupport::LogCapture capture;
    EXPECT_FALSE(GetIMEngine()->Initialize(T("/data"), nullptr));
    EXPECT_TRUE(capture.Contains("IMEngine", "Initialize fail,pNotify= NULL"));
    // The missing notify object is noticed before anything else is done: no core thread is started
    // and the store is not touched.
    EXPECT_EQ(GetCoreThreadId(), 0u);
    EXPECT_EQ(log.Size(), 0u);
    GetIMEngine()->SetParts(tag_engine_parts());
}

TEST(EngineInitialize, AFailingStoreFailsIt) {
    EventLog log;
    FakeParts parts(log);
    parts.result = false;
    RecordingNotify notify(log);
    GetIMEngine()->SetParts(parts.Parts());
    testsupport::LogCapture capture;
    EXPECT_FALSE(GetIMEngine()->Initialize(T("/data"), &notify));
    EXPECT_TRUE(capture.Contains("IMEngine", "Initialize InfoCenter fail"));
    // The core thread is already running when the store is opened, and the failure does not stop
    // it. After this case the process no longer suits cases that need the time before the start.
    EXPECT_NE(GetCoreThreadId(), 0u);
    GetIMEngine()->SetParts(tag_engine_parts());
}

// ---- pushes and system messages passed on ----

TEST(EngineSinks, PushesAndSystemMessagesBecomeRecords) {
    // Writes several fields of each record into the text, so that the test can tell whether they
    // were carried over from the protocol object.
    struct Got : RecordingNotify {
        using RecordingNotify::RecordingNotify;
        bool OnServerPushMsg(uint16_t cmd, tag_st_server_push* p) override {
            return Rec("N:OnServerPushMsg(" + std::to_string(cmd) + "," + std::to_string(p->wSeq) + "," +
                       std::to_string(p->bufBody.dwLen) + ")");
        }
        bool OnSysMsg(uint16_t sub, tag_st_sysmsg* m) override {
            return Rec("N:OnSysMsg(" + std::to_string(sub) + "," + std::to_string(m->dwFromUin) + "," +
                       std::to_string(m->wSubCmd) + "," + std::to_string(m->bufPayload.dwLen) + ")");
        }
    };
    EventLog log;
    Got notify(log);
    // The sink methods are called directly on this thread, so neither Initialize nor a core thread
    // is needed.
    SetIMNotify(&notify);
    tag_pt_cs_svrpush* push = tag_pt_cs_svrpush::CreateInstance();
    push->wCmd = 129;
    push->wSeq = 3;
    push->bufBody = B("body");
    // Out parameters through which a push could be answered. Both start as null and must stay so,
    // since passing a push on produces no reply.
    tag_pt_cs_rq* reply = nullptr;
    IZRCmdCodec* codec = nullptr;
    GetIMEngine()->OnServerPushMsg(129, push, &reply, &codec);
    // A null push is ignored: the expected list holds a single push notification, from the call
    // before.
    GetIMEngine()->OnServerPushMsg(129, nullptr, &reply, &codec);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(codec, nullptr);
    // The engine must not keep a reference to the push once the call is over.
    EXPECT_EQ(push->RefCount(), 1);
    push->UnlockRelease();
    tag_pt_sysmsg_rs* msg = tag_pt_sysmsg_rs::CreateInstance();
    msg->dwFromUin = 42;
    // Comes out as wSubCmd of the record handed on, the second 193 in the expected text; the first
    // is the sub-command passed to the call.
    msg->wMsgType = 193;
    msg->bufPayload = B("hs");
    GetIMEngine()->OnSysMsg(193, msg);
    GetIMEngine()->OnSysMsg(193, nullptr);
    msg->UnlockRelease();
    GetIMEngine()->OnUpdateSignature(true);
    // The recorder is local to this case, so the shared pointer to it has to be cleared before it
    // goes out of scope.
    SetIMNotify(nullptr);
    EXPECT_EQ(Texts(log.Take()), (std::vector<std::string>{"N:OnServerPushMsg(129,3,4)", "N:OnSysMsg(193,42,193,2)",
                                                           "N:OnUpdateSignatureResult(1)"}));
}

}  // namespace
