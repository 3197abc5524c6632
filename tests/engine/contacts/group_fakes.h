/*
 * Lets a test play the network, the user interface and the neighbouring components around the
 * engine. A request the engine sends is encoded at once and parked in a list; the test finds it by
 * its sub-command byte and answers it or times it out, which takes it off the list and calls the
 * request's sink. What the engine then announces is kept as text lines that the test compares or
 * waits for. A mutex guards those lines, so they may be read from another thread; the sender and
 * the links have no lock and belong on the engine's thread.
 */
#pragma once
// Stand-ins for the group engine's tests: a notify object that writes every
// group notification as one line of text, a CS sender that keeps what the
// engine sends and answers it with reply bytes read by the engine's codec,
// and links that record what the engine asks of the other components.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/contacts/groupengine.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"
#include "tests/engine/contacts/group_wire.h"
#include "tests/support/core_calls.h"
#include "tests/support/quiet_notify.h"

namespace grouptest {

// {7, 8} gives "7,8". An empty list gives "-", so the field keeps its place in the line.
inline std::string List(const std::vector<uint64_t>& uins) {
    std::string s;
    for (size_t i = 0; i < uins.size(); ++i) s += (i ? "," : "") + std::to_string(uins[i]);
    return s.empty() ? "-" : s;
}

// Every group notification as a line ("Name arg arg ..."); others are ignored.
class GroupNotify : public testsupport::QuietNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        Add("Login " + std::to_string(code));
        return true;
    }

    bool OnGroupListChange(uint64_t a, uint64_t r) override { return Add(Fmt("GroupListChange", a, r)); }
    bool OnAGroupInfoChange(uint64_t g) override { return Add(Fmt("AGroupInfoChange", g)); }
    bool OnAGroupMemStatusChange(uint64_t g, const UinList& u) override {
        return Add(Fmt("MemStatusChange", g) + " " + List(u));
    }
    bool OnAGroupMemInfoChange(uint64_t g, const UinList& u, uint32_t f) override {
        return Add(Fmt("MemInfoChange", g) + " " + List(u) + " " + std::to_string(f));
    }
    bool OnAGroupMemCardInfoChange(uint64_t g, const UinList& u) override {
        return Add(Fmt("MemCardChange", g) + " " + List(u));
    }
    bool OnSetGroupMemCardInfoResult(uint8_t r, tag_group_mem_info* p) override {
        // A null record is written as member 0, so the line keeps its two arguments, as in
        // "SetCard 1 0".
        return Add(Fmt("SetCard", r, p ? p->uMemberUin : 0));
    }
    bool OnSetGroupMsgMaskResult(uint8_t r) override { return Add(Fmt("SetMask", r)); }
    bool OnSetGroupMsgConfigOfPCResult(uint8_t r, uint64_t g) override { return Add(Fmt("SetConfig", r, g)); }
    bool OnFindGroupResult(uint8_t r, tag_group_info* p, const tag_st_stru16& t) override {
        // Without a record both numbers are 0 and the text stands in for the name as well, so text
        // "gone" with result 1 gives "Find 1 0 0 gone gone". With a record the code comes before
        // the uin.
        return Add(Fmt("Find", r, p ? p->uCODE : 0, p ? p->uUIN : 0) + " " + Text(p ? p->strNAME : t) + " " +
                   Text(t));
    }
    bool OnDirectJoinGroupResult(uint8_t s, uint64_t g, uint64_t v, uint8_t c, const tag_st_stru16& t) override {
        return Add(Fmt("DirectJoin", s, g, v, c) + " " + Text(t));
    }
    bool OnRequestJoinGroupResult(uint8_t s, uint64_t g, const tag_st_stru16& t) override {
        return Add(Fmt("RequestJoin", s, g) + " " + Text(t));
    }
    bool OnAcceptInviteResult(uint8_t s, uint64_t g, uint64_t i) override { return Add(Fmt("AcceptInvite", s, g, i)); }
    bool OnDenyInviteResult(uint8_t s, uint64_t g, uint64_t i) override { return Add(Fmt("DenyInvite", s, g, i)); }
    bool OnAdmInviteUserResult(uint8_t s, uint64_t g, const UinList& u) override {
        return Add(Fmt("AdmInvite", s, g) + " " + List(u));
    }
    bool OnAdmAcceptJoinRequestResult(uint8_t s, uint64_t g, uint64_t r) override {
        return Add(Fmt("AdmAccept", s, g, r));
    }
    bool OnAdmDenyJoinRequestResult(uint8_t s, uint64_t g, uint64_t r) override { return Add(Fmt("AdmDeny", s, g, r)); }
    bool OnGroupNewMember(uint64_t g, uint64_t o, const tag_st_stru16& t, uint8_t c) override {
        return Add(Fmt("NewMember", g, o, c) + " " + Text(t));
    }
    bool OnGroupBeAcceptJion(uint64_t g, uint64_t a) override { return Add(Fmt("BeAccepted", g, a)); }
    bool OnGroupBeRejectJion(uint64_t g, uint64_t a, const tag_st_stru16& t) override {
        return Add(Fmt("BeRejected", g, a) + " " + Text(t));
    }
    bool OnGroupMemExit(uint64_t g, uint64_t o, const tag_st_stru16& t, uint8_t op) override {
        return Add(Fmt("MemExit", g, o, op) + " " + Text(t));
    }
    bool OnGroupReqireJion(uint64_t g, uint64_t r, const tag_st_stru16& t, const tag_st_buf& b) override {
        return Add(Fmt("JoinRequest", g, r) + " " + Text(t) + " " + Blob(b));
    }
    bool OnGroupManagerInviteMem(uint8_t c, uint64_t g, uint64_t m, const tag_st_stru16& t,
                                 const tag_st_buf& b) override {
        return Add(Fmt("MgrInvite", c, g, m) + " " + Text(t) + " " + Blob(b));
    }
    bool OnGetAGroupCommunityUrl(uint8_t r, uint64_t g, const tag_st_stru16& u) override {
        return Add(Fmt("Url", r, g) + " " + Text(u));
    }

    std::vector<std::string> Events() {
        // Hands back a copy, so the caller can walk it while other threads go on adding lines.
        std::lock_guard<std::mutex> g(m_mu);
        return m_events;
    }
    // Events that start with the text.
    int Count(const std::string& prefix) {
        // The match is on plain text: "MemStatusChange 50" also counts the lines of group 500. End
        // the prefix with a space to name one group.
        std::lock_guard<std::mutex> g(m_mu);
        int n = 0;
        for (const auto& e : m_events)
            if (e.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> g(m_mu);
        for (const auto& e : m_events)
            if (e == line) return true;
        return false;
    }
    // Waits (real time, bounded) for at least n events with the prefix.
    bool WaitCount(const std::string& prefix, int n) {
        // Count takes and frees the mutex on each poll, so lines can still be added between polls.
        // More than n events pass too.
        return testsupport::WaitUntil([&] { return Count(prefix) >= n; });
    }
    bool WaitFor(const std::string& line) {
        return testsupport::WaitUntil([&] { return Has(line); });
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.clear();
    }
    std::string Dump() {
        std::string s;
        for (const auto& e : Events()) s += e + "\n";
        return s;
    }

private:
    template <class... A>
    static std::string Fmt(const char* name, A... a) {
        // Arguments are widened to uint64_t because a stream prints a uint8_t as a character;
        // SetMask with result 0 must read "SetMask 0".
        std::ostringstream ss;
        ss << name;
        ((ss << ' ' << uint64_t(a)), ...);
        return ss.str();
    }
    static std::string Text(const tag_st_stru16& t) {
        std::string s = U8(t);
        return s.empty() ? "-" : s;
    }
    static std::string Blob(const tag_st_buf& b) { return b.dwLen ? Hex(b.pData, b.dwLen) : "-"; }
    bool Add(const std::string& line) {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(line);
        return true;
    }

    std::mutex m_mu;
    std::vector<std::string> m_events;
};

// Keeps the requests sent and answers them on demand (core thread).
class FakeSender : public IZRCSSender {
public:
    // An entry owns one reference on the request and one on the sink, given back by Release. The
    // codec is a plain pointer with no reference taken, so it must outlive the entry.
    struct Sent {
        tag_pt_cs_rq* rq = nullptr;
        IZRCmdCodec* codec = nullptr;
        IZRNetSendSink* sink = nullptr;
        Bytes body;
    };

    ~FakeSender() override { Clear(); }

    bool SendData(tag_pt_cs_rq* rq, IZRCmdCodec* codec, IZRNetSendSink* sink) override {
        if (refuse) return false;
        CByteBuffer buf;
        // Encoding comes before the references are taken, so a request the codec rejects is turned
        // down with nothing to give back.
        if (!codec->Encode(rq, buf)) return false;
        rq->AddRefRdLock();
        // The safe sink is stored rather than the pointer passed in; CancelBySink has to compare
        // against the same form.
        Sent s{rq, codec, sink->GetSafeSink(), Bytes(buf.GetData(), buf.GetData() + buf.GetLength())};
        s.sink->AddRef();
        m_sent.push_back(s);
        ++total;
        return true;
    }
    bool CancelBySink(IZRNetSendSink* sink) override {
        // Walks from the end because Drop erases entry i and moves the later ones down. The
        // cancelled sinks get no callback, and finding none still counts as success.
        for (size_t i = m_sent.size(); i-- > 0;)
            if (m_sent[i].sink == sink->GetSafeSink()) Drop(i);
        return true;
    }
    bool CancelByUser(tag_pt_cs_rq*) override { return false; }
    bool IsSending(uint16_t cmd, uint32_t low, uint32_t high, const tag_st_cs_pattern* pattern) override {
        for (const Sent& s : m_sent) {
            if (s.rq->wCmd != cmd) continue;
            // The user value is ignored only when both halves are kAnyValue. Otherwise the halves
            // are joined: high 1 and low 2 look for 0x100000002.
            if (!(low == kAnyValue && high == kAnyValue) &&
                s.rq->m_u64UserValue != (uint64_t(high) << 32 | low))
                continue;
            // The length is tested first so that memcmp stays inside the body: offset 1 with
            // length 4 needs at least 5 bytes.
            if (pattern && (s.body.size() < size_t(pattern->wOffset) + pattern->wLen ||
                            std::memcmp(s.body.data() + pattern->wOffset, pattern->pBytes, pattern->wLen) != 0))
                continue;
            return true;
        }
        return false;
    }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return false; }

    size_t Pending() const { return m_sent.size(); }
    // The reference is good only until the list changes, by a new send, an answer or a cancel.
    const Sent& At(size_t i) const { return m_sent.at(i); }
    // Pending requests of the sub-command.
    std::vector<size_t> OfSub(uint8_t sub) const {
        // These are positions in the pending list. Answering or dropping one shifts those behind
        // it, so look them up again or work from the highest down.
        std::vector<size_t> out;
        for (size_t i = 0; i < m_sent.size(); ++i)
            if (!m_sent[i].body.empty() && m_sent[i].body[0] == sub) out.push_back(i);
        return out;
    }
    // The first pending request of the sub-command, or -1.
    int First(uint8_t sub) const {
        auto v = OfSub(sub);
        return v.empty() ? -1 : int(v[0]);
    }
    // Answers request i with the reply body (read by the request's codec);
    // an unreadable body counts as a time-out, as the processor does.
    void Reply(size_t i, const Bytes& body) {
        // The entry leaves the list before the sink runs, because the sink may send or cancel and
        // so change the list. The local copy keeps request and sink alive until Release.
        Sent s = Take(i);
        tag_pt_obj* rs = nullptr;
        const bool ok = s.codec->Decode(body.data(), uint32_t(body.size()), &rs, s.rq);
        if (ok && rs)
            s.sink->OnReply(static_cast<tag_pt_cs_rs*>(rs), s.rq);
        else
            s.sink->OnTimeOut(s.rq);
        // A failed decode can still hand out a record, so this tests the pointer and not ok.
        if (rs) rs->UnlockRelease();
        Release(s);
    }
    void TimeOut(size_t i) {
        Sent s = Take(i);
        s.sink->OnTimeOut(s.rq);
        Release(s);
    }
    void Clear() {
        while (!m_sent.empty()) Drop(m_sent.size() - 1);
    }

    // While set, SendData fails before encoding and keeps nothing.
    bool refuse = false;
    // Counts accepted requests; answers, cancels and Clear do not lower it, unlike Pending.
    size_t total = 0;

private:
    Sent Take(size_t i) {
        // Moves the entry's two references to the caller without changing the counts, so each Take
        // needs a matching Release.
        Sent s = m_sent.at(i);
        m_sent.erase(m_sent.begin() + ptrdiff_t(i));
        return s;
    }
    static void Release(Sent& s) {
        s.rq->UnlockRelease();
        s.sink->Release();
    }
    void Drop(size_t i) {
        Sent s = Take(i);
        Release(s);
    }

    std::vector<Sent> m_sent;
};

// Records what the engine asks of the other components.
class FakeLinks : public IGroupEngineLinks {
public:
    IZRCSSender* Sender() override { return &sender; }
    void DeleteRecentGroup(uint64_t g) override { recentDeleted.push_back(g); }
    void UpdateOneRemark(uint64_t g) override { remarks.push_back(g); }
    void UpdateDetailInfo(uint64_t u) override { details.push_back(u); }
    bool IsTmpOnline(uint64_t u) override { return tmpOnline.count(u) != 0; }
    void ClearTmpOnline(uint64_t u) override {
        // Another thread reads the user store: it only gets through when no
        // lock of that store is held while this runs.
        // The reader is let go: held up by a lock, it ends once the lock is.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread may outlive this call, so it shares ownership of the flag and copies u;
        // capturing locals by reference would leave it with dead ones.
        std::thread([done, u] {
            tag_user_info* rec = nullptr;
            GetInfoCenter()->GetUserStore()->QueryUserInfo(u, &rec);
            if (rec) rec->UnlockRelease();
            done->store(true);
        }).detach();
        bool free = false;
        // Gives up after 2000 sleeps, so a held lock ends in a set clearedUnderLock instead of a
        // hang. The flag is not reset here, so one bad call marks the whole test.
        for (int i = 0; i < 2000 && !(free = done->load()); ++i) os::RealSleep(1);
        if (!free) clearedUnderLock = true;
        tmpOnline.erase(u);
        cleared.push_back(u);
    }
    bool UpdateSignature(CUpdateSignatureSink* s) override {
        // The sink is recorded even when signatureResult makes the call fail.
        signatureSinks.push_back(s);
        return signatureResult;
    }
    void CancelUpdateSignature(CUpdateSignatureSink* s) override { std::erase(signatureSinks, s); }
    bool GetCachedTicket(tag_st_buf& out, uint32_t type) override {
        // Only type 17 with a non-empty ticket succeeds; otherwise out is left as it was.
        if (type != 17 || ticket.empty()) return false;
        out.Assign(ticket.data(), int(ticket.size()));
        return true;
    }
    bool RegisterSysMsgSink(uint16_t sub, IServerSysMsgSink* sink) override {
        registered.push_back(sub);
        // Holds the sink of the latest registration, while registered keeps each sub-command in
        // call order.
        sysSink = sink;
        return true;
    }

    FakeSender sender;
    std::vector<uint64_t> recentDeleted, remarks, details, cleared;
    std::set<uint64_t> tmpOnline;
    bool clearedUnderLock = false;
    std::vector<CUpdateSignatureSink*> signatureSinks;
    bool signatureResult = true;
    std::string ticket;
    std::vector<uint16_t> registered;
    IServerSysMsgSink* sysSink = nullptr;
};

}  // namespace grouptest
