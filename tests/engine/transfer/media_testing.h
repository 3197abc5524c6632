#pragma once
// Helpers of the head-picture, custom-head and voice-clip tests: a fake
// client/server sender whose requests are encoded and whose replies are
// decoded by the real codecs, a recorder of the engine notifications, and
// an environment for the components with its own data folder, users,
// tickets and signature updates.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/contacts/selfinfo.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/transfer/httpdownload.h"
#include "engine/transfer/mediaenv.h"
#include "tests/support/platform.h"
#include "tools/localsvc/svcpacket.h"

namespace mediatest {

using localsvc::Bytes;

inline std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : tag_st_str(s).c_str(); }
inline tag_st_stru16 U16(const std::string& s) { return tag_st_stru16(s.c_str(), -1); }

// A sent request with its encoded body, answered by the test on the core thread.
struct Sent {
    tag_pt_cs_rq* rq;
    IZRCmdCodec* codec;
    IZRNetSendSink* sink;
    Bytes body;
};

class FakeSender : public IZRCSSender {
public:
    ~FakeSender() override { Clear(); }
    bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) override {
        CByteBuffer out;
        if (!pCodec->Encode(pRq, out)) return false;
        if (refuse) return false;
        pRq->AddRefRdLock();
        IZRNetSendSink* sink = pSink->GetSafeSink();
        sink->AddRef();
        std::lock_guard<std::mutex> g(mu);
        sent.push_back({pRq, pCodec, sink, Bytes(out.GetData(), out.GetData() + out.GetLength())});
        return true;
    }
    bool CancelBySink(IZRNetSendSink*) override { return true; }
    bool CancelByUser(tag_pt_cs_rq*) override { return true; }
    bool IsSending(uint16_t, uint32_t, uint32_t, const tag_st_cs_pattern*) override { return false; }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return true; }

    size_t Count() {
        std::lock_guard<std::mutex> g(mu);
        return sent.size();
    }
    Sent At(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return sent.at(i);
    }
    // Like the processor: nothing reaches (or decodes for) a sink that is gone.
    void Reply(size_t i, const Bytes& reply) {
        Sent s = At(i);
        if (!s.sink->IsValid()) return;
        tag_pt_obj* rs = nullptr;
        s.codec->Decode(reply.data(), uint32_t(reply.size()), &rs, s.rq);
        auto* cs = dynamic_cast<tag_pt_cs_rs*>(rs);
        ASSERT_NE(cs, nullptr);
        cs->wCmd = s.rq->wCmd;
        s.sink->OnReply(cs, s.rq);
        rs->UnlockRelease();
    }
    void TimeOut(size_t i) {
        Sent s = At(i);
        if (s.sink->IsValid()) s.sink->OnTimeOut(s.rq);
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        for (auto& s : sent) {
            s.rq->UnlockRelease();
            s.sink->Release();
        }
        sent.clear();
    }
    std::mutex mu;
    std::vector<Sent> sent;
    bool refuse = false;
};

// The notifications as one line each.
class Recorder : public IIMNotify {
public:
    bool OnLoginResult(uint32_t, const tag_st_stru16&) override { return true; }
    bool OnServerKickout(const tag_st_stru16&) override { return true; }
    bool OnNetworkBorken() override { return true; }
    bool OnGetBuddyListFail() override { return true; }
    bool OnReportCamraStatus(uint32_t, uint8_t, uint32_t) override { return true; }
    bool OnHeadInfoChange(const UinList& uins) override {
        for (uint64_t u : uins) Add("head " + std::to_string(u));
        return true;
    }
    bool OnUploadCustomHeadResut(uint8_t r, const tag_st_stru16& text) override {
        return Add("uploadhead " + std::to_string(r) + (text.IsEmpty() ? "" : " " + U8(text)));
    }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnMsgCome(ZRMSG::tagMsgPacket*) override { return Add("came"); }
    bool OnTransferStart(ZRMSG::tagMsgPacket*, tag_msg_elem*) override { return Add("start"); }
    bool OnTransferProgress(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return true;
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint8_t r) override {
        return Add("complete " + std::to_string(r));
    }
    bool Add(const std::string& e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
        return true;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    size_t Count(const std::string& e) {
        size_t n = 0;
        for (const std::string& x : Events()) n += x == e;
        return n;
    }
    std::mutex mu;
    std::vector<std::string> events;
};

// Core thread unless said otherwise.
class FakeEnv : public IMediaTransferEnv {
public:
    explicit FakeEnv(uint64_t self) : self(self) {}
    ~FakeEnv() override {
        for (auto& [uin, u] : users) u->UnlockRelease();
        for (auto* p : delivered) p->UnlockRelease();
    }
    IZRCSSender* Sender() override { return &sender; }
    IIMNotify* Notify() override { return &notify; }
    uint64_t SelfUin() override { return self; }
    tag_user_info* CopyUserInfo(uint64_t uin) override {
        for (auto& [u, info] : users)
            if (u == uin) return info->Clone();
        return nullptr;
    }
    IZRHttpDownload* NewHttpClient() override { return CreateHttpDownload(); }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        if (dwType != 17 || ticket.empty()) return false;
        out.Assign(reinterpret_cast<const uint8_t*>(ticket.data()), int(ticket.size()));
        return true;
    }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        ++signatureRequests;
        if (refuseSignature) {
            pSink->OnUpdateSignature(false);
            return false;
        }
        waiting.push_back(pSink);
        return true;
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (*it == pSink) {
                waiting.erase(it);
                return;
            }
    }
    // Answers every waiting sink (core thread).
    void AnswerSignature(bool ok) {
        auto sinks = waiting;
        waiting.clear();
        for (auto* s : sinks) s->OnUpdateSignature(ok);
    }
    bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink) override {
        sysmsgSub = wSubCmd;
        sysmsgSink = pSink;
        return true;
    }
    void Deliver(ZRMSG::tagMsgPacket* pPacket) override {
        pPacket->AddRefRdLock();
        delivered.push_back(pPacket);
        notify.OnMsgCome(pPacket);
    }
    void PullHeadPics(const std::vector<uint64_t>& uins) override {
        for (uint64_t u : uins) pulled.push_back(u);
    }
    bool GlobalPath(tag_st_str& out) override {
        out = tag_st_str(dir.path().c_str());
        return true;
    }
    bool HeadPicPath(const tag_st_stru16& name, tag_st_stru16& out) override {
        out = U16(dir.path() + "/image/head/" + U8(name));
        return true;
    }

    // A user record (replacing an earlier one).
    tag_user_info* User(uint64_t uin) {
        for (auto& [u, info] : users)
            if (u == uin) return info;
        tag_user_info* info = tag_user_info::CreateInstance();
        users.emplace_back(uin, info);
        return info;
    }

    uint64_t self;
    testsupport::TempDir dir;
    FakeSender sender;
    Recorder notify;
    std::string ticket;
    bool refuseSignature = false;
    int signatureRequests = 0;
    std::vector<CUpdateSignatureSink*> waiting;
    uint16_t sysmsgSub = 0;
    IServerSysMsgSink* sysmsgSink = nullptr;
    std::vector<ZRMSG::tagMsgPacket*> delivered;
    std::vector<uint64_t> pulled;
    std::vector<std::pair<uint64_t, tag_user_info*>> users;
};

}  // namespace mediatest
