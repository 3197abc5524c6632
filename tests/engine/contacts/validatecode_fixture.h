#pragma once
// Helpers of the validate-code, temporary-session and add-buddy tests: a CS
// sender that keeps requests pending the way the processor does (sinks
// through their safe wraps, IsSending and the pending list by user value,
// a request taken out of the pending set before its reply or time-out is
// handed over), big-endian writers and a recorder of the notifications
// these components raise.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/textconv.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/support/quiet_notify.h"

namespace vctest {

using msgtest::Append;
using msgtest::Bytes;
using msgtest::Hex;
using msgtest::Of;
using msgtest::Put16;
using msgtest::Put32;

inline void Put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void PutRaw(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void PutText8(Bytes& b, const std::string& s) {
    b.push_back(uint8_t(s.size()));
    PutRaw(b, s);
}
inline void PutText16(Bytes& b, const std::string& s) {
    Put16(b, uint16_t(s.size()));
    PutRaw(b, s);
}
inline void PutBuf16(Bytes& b, const Bytes& v) {
    Put16(b, uint16_t(v.size()));
    Append(b, v);
}
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline tag_st_buf Buf(const Bytes& b) {
    tag_st_buf out;
    if (!b.empty()) out.Assign(b.data(), int(b.size()));
    return out;
}
inline tag_st_stru16 T(const char* utf8) { return tag_st_stru16(utf8, -1); }
inline std::string U8(const tag_st_stru16& t) {
    tag_st_str s(t);
    return s.c_str();
}

// Encodes a request with a fresh codec and releases it; empty when encoding failed.
template <class Codec, class Rq>
Bytes EncodeWith(Rq* rq, bool* ok = nullptr) {
    Codec codec;
    CByteBuffer out;
    const bool done = codec.Encode(rq, out);
    rq->UnlockRelease();
    if (ok) *ok = done;
    return done ? Of(out) : Bytes();
}

// Decodes with the codec; null when decoding failed (the record is released then).
template <class Rs, class Codec>
Rs* DecodeWith(Codec& codec, const Bytes& body) {
    tag_pt_obj* out = nullptr;
    const bool ok = codec.Decode(body.data(), uint32_t(body.size()), &out, nullptr);
    auto* rs = dynamic_cast<Rs*>(out);
    if (!ok || !rs) {
        if (out) out->UnlockRelease();
        return nullptr;
    }
    return rs;
}
template <class Rs, class Codec>
Rs* DecodeWith(const Bytes& body) {
    Codec codec;
    return DecodeWith<Rs>(codec, body);
}

// The info centre of a signed-in account in the folder (info and message databases made).
inline void OpenAccount(const std::string& folder, uint32_t self) {
    tag_st_buf key;
    key.Assign("0123456789ABCDEF", 16);
    ASSERT_TRUE(GetInfoCenter()->Initialize(folder.c_str()));
    SetLoginUinStr(std::to_string(self).c_str());
    ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileInfo));
    ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
    ASSERT_TRUE(GetInfoCenter()->SetLoginUin(key, self));
}

// Keeps requests pending until the test answers them. A request stops
// being held once answered, timed out or dropped (its body stays readable).
class FakeSender : public IZRCSSender {
public:
    struct Sent {
        uint16_t cmd = 0;
        tag_pt_cs_rq* rq = nullptr;  // null once it is no longer pending
        IZRCmdCodec* codec = nullptr;
        IZRNetSendSink* sink = nullptr;
        Bytes body;
        bool pending() const { return rq != nullptr; }
    };
    ~FakeSender() override { DropAll(); }

    bool SendData(tag_pt_cs_rq* rq, IZRCmdCodec* codec, IZRNetSendSink* sink) override {
        if (!accept || (refuseCmd && rq->wCmd == refuseCmd)) return false;
        Sent s;
        CByteBuffer out;
        if (!codec->Encode(rq, out)) return false;
        s.body = Of(out);
        s.cmd = rq->wCmd;
        rq->AddRefRdLock();
        s.rq = rq;
        s.codec = codec;
        s.sink = sink ? sink->GetSafeSink() : nullptr;
        if (s.sink) s.sink->AddRef();
        sent.push_back(s);
        return true;
    }
    bool CancelBySink(IZRNetSendSink*) override { return true; }
    bool CancelByUser(tag_pt_cs_rq*) override { return true; }
    bool IsSending(uint16_t cmd, uint32_t low, uint32_t high, const tag_st_cs_pattern*) override {
        for (const Sent& s : sent) {
            if (!s.pending() || s.cmd != cmd) continue;
            const uint64_t v = s.rq->m_u64UserValue;
            if ((low == kAnyValue && high == kAnyValue) || (uint32_t(v) == low && uint32_t(v >> 32) == high))
                return true;
        }
        return false;
    }
    bool GetPendingRequests(uint16_t cmd, std::vector<tag_pt_cs_rq*>& out) override {
        for (const Sent& s : sent) {
            if (!s.pending() || s.cmd != cmd) continue;
            s.rq->AddRefRdLock();
            out.push_back(s.rq);
        }
        return true;
    }

    // Requests of a command still pending (indexes into sent).
    std::vector<size_t> Pending(uint16_t cmd) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].pending() && sent[i].cmd == cmd) out.push_back(i);
        return out;
    }
    size_t Count(uint16_t cmd) const {
        size_t n = 0;
        for (const Sent& s : sent) n += s.cmd == cmd;
        return n;
    }
    // Index of the last request of a command; -1 when none.
    long Last(uint16_t cmd) const {
        for (size_t i = sent.size(); i-- > 0;)
            if (sent[i].cmd == cmd) return long(i);
        return -1;
    }
    const Bytes& Body(size_t i) const { return sent.at(i).body; }
    tag_pt_cs_rq* Request(size_t i) const { return sent.at(i).rq; }
    // The reply body, decoded with the request's codec; a body that does not
    // decode is a time-out, as the processor has it.
    void Reply(size_t i, const Bytes& body) {
        Sent s = Take(i);
        if (!s.rq) return;
        // The codec belongs to the sink's owner: nothing is decoded for a gone one.
        if (s.sink && s.sink->IsValid()) {
            tag_pt_obj* rs = nullptr;
            const bool ok = s.codec->Decode(body.data(), uint32_t(body.size()), &rs, s.rq);
            if (ok && rs)
                s.sink->OnReply(static_cast<tag_pt_cs_rs*>(rs), s.rq);
            else
                s.sink->OnTimeOut(s.rq);
            if (rs) rs->UnlockRelease();
        }
        Release(s);
    }
    void TimeOut(size_t i) {
        Sent s = Take(i);
        if (!s.rq) return;
        if (s.sink && s.sink->IsValid()) s.sink->OnTimeOut(s.rq);
        Release(s);
    }
    // Lets go of a request without a word, as a stopped connection does.
    void Drop(size_t i) {
        Sent s = Take(i);
        Release(s);
    }
    void DropAll() {
        for (size_t i = 0; i < sent.size(); ++i) Drop(i);
    }

    bool accept = true;
    uint16_t refuseCmd = 0;
    std::vector<Sent> sent;

private:
    // Out of the pending set first, as the processor does before calling back.
    Sent Take(size_t i) {
        Sent& s = sent.at(i);
        Sent out = s;
        s.rq = nullptr;
        s.sink = nullptr;
        return out;
    }
    static void Release(Sent& s) {
        if (s.sink) s.sink->Release();
        if (s.rq) s.rq->UnlockRelease();
    }
};

// The notifications of these components, in order, as short texts.
class Notify : public testsupport::QuietNotify {
public:
    bool OnSendMsgResult(ZRMSG::tagMsgPacket* p, uint8_t r) override {
        return Add("result " + std::to_string(p ? p->GetMsgId() : 0) + " " + std::to_string(r));
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        std::string text;
        for (const tag_msg_elem* e : p->arElems)
            if (e->dwKind == MSG_ELEM_TEXT) text += U8(static_cast<const tag_msg_elem_text*>(e)->strText);
        return Add("came " + std::to_string(p->uSenderUin) + " " + text);
    }
    bool OnGetValidateCode(uint8_t ok, const tag_st_buf& pic, const tag_st_stru16& text, uint64_t uin, uint32_t type,
                           tag_st_obj*) override {
        return Add("getcode " + std::to_string(ok) + " " + Hex(Of(pic)) + " " + U8(text) + " " + std::to_string(uin) +
                   " " + std::to_string(type));
    }
    bool OnCheckValidateCode(uint8_t ok, const tag_st_buf& key, uint64_t uin, uint32_t type, tag_st_obj*) override {
        return Add("checkcode " + std::to_string(ok) + " " + Hex(Of(key)) + " " + std::to_string(uin) + " " +
                   std::to_string(type));
    }
    bool OnFindUserResult(uint8_t r, addbuddy::tag_st_finduser_result* f) override {
        return Add("find " + std::to_string(r) + " " + (f ? std::to_string(f->dwUin) + " " + U8(f->strNick) : "-"));
    }
    bool OnPrepareAddBuddyResult(uint8_t r, addbuddy::tag_st_prepareaddbuddy_info* i) override {
        if (i) {
            std::lock_guard<std::mutex> g(mu);
            prepared.push_back(*i);
        }
        return Add("prepare " + std::to_string(r) + " " + Info(i));
    }
    bool OnRequestAddBuddyResult(uint8_t r, addbuddy::tag_st_prepareaddbuddy_info* i) override {
        return Add("request " + std::to_string(r) + " " + Info(i));
    }
    bool OnAcceptAddBuddyResult(uint8_t r, addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        return Add("accept " + std::to_string(r) + " " + std::to_string(i ? i->uUin : 0));
    }
    bool OnSysMsgAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        if (i) {
            std::lock_guard<std::mutex> g(mu);
            notices.push_back(*i);
        }
        return Add("notice " + std::to_string(i->uUin) + " " + std::to_string(i->nNotifyMsgType) + " " +
                   U8(i->strText) + " " + Hex(Of(i->buf)) + " " + std::to_string(i->cOldStyle));
    }

    static std::string Info(const addbuddy::tag_st_prepareaddbuddy_info* i) {
        if (!i) return "-";
        return std::to_string(i->uUin) + " type=" + std::to_string(i->cType) + " key=" + Hex(Of(i->bufKey)) +
               " msg=" + U8(i->strMsg) + (i->strError.IsEmpty() ? "" : " err=" + U8(i->strError));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    // Events starting with the prefix.
    std::vector<std::string> With(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    std::vector<addbuddy::tag_st_prepareaddbuddy_info> Prepared() {
        std::lock_guard<std::mutex> g(mu);
        return prepared;
    }
    std::vector<addbuddy::tag_st_sysmsgaddbuddy_info> Notices() {
        std::lock_guard<std::mutex> g(mu);
        return notices;
    }

private:
    bool Add(std::string e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(std::move(e));
        return true;
    }
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<addbuddy::tag_st_prepareaddbuddy_info> prepared;
    std::vector<addbuddy::tag_st_sysmsgaddbuddy_info> notices;
};

}  // namespace vctest
