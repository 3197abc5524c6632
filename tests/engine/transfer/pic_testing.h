#pragma once
// Helpers of the picture tests: a client/server sender that keeps the
// requests for the test to answer, a notification recorder, and an engine
// environment for the picture centres made of both.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/transfer/picenv.h"
#include "tools/localsvc/svcpacket.h"

namespace pictest {

using localsvc::Bytes;

class HeldSender : public IZRCSSender {
public:
    struct Sent {
        tag_pt_cs_rq* rq;
        IZRCmdCodec* codec;
        IZRNetSendSink* sink;
        Bytes body;
    };
    ~HeldSender() override { Clear(); }
    bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) override {
        if (refuse) return false;
        CByteBuffer out;
        if (!pCodec->Encode(pRq, out)) return false;
        pRq->AddRefRdLock();
        IZRNetSendSink* sink = pSink->GetSafeSink();
        sink->AddRef();
        sent.push_back({pRq, pCodec, sink, Bytes(out.GetData(), out.GetData() + out.GetLength())});
        return true;
    }
    bool CancelBySink(IZRNetSendSink*) override { return true; }
    bool CancelByUser(tag_pt_cs_rq*) override { return true; }
    bool IsSending(uint16_t, uint32_t, uint32_t, const tag_st_cs_pattern*) override { return false; }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return true; }
    // Core thread: the reply decoded by the request's codec and handed to its sink.
    void Reply(size_t i, const Bytes& reply) {
        Sent s = sent.at(i);
        tag_pt_obj* rs = nullptr;
        s.codec->Decode(reply.data(), uint32_t(reply.size()), &rs, s.rq);
        if (auto* cs = dynamic_cast<tag_pt_cs_rs*>(rs)) {
            cs->wCmd = s.rq->wCmd;
            s.sink->OnReply(cs, s.rq);
        }
        if (rs) rs->UnlockRelease();
    }
    void TimeOut(size_t i) { sent.at(i).sink->OnTimeOut(sent.at(i).rq); }
    void Clear() {
        for (auto& s : sent) {
            s.rq->UnlockRelease();
            s.sink->Release();
        }
        sent.clear();
    }
    std::vector<Sent> sent;  // core thread
    bool refuse = false;
};

class Recorder : public IIMNotify {
public:
    bool OnLoginResult(uint32_t, const tag_st_stru16&) override { return true; }
    bool OnServerKickout(const tag_st_stru16&) override { return true; }
    bool OnNetworkBorken() override { return true; }
    bool OnGetBuddyListFail() override { return true; }
    bool OnReportCamraStatus(uint32_t, uint8_t, uint32_t) override { return true; }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnTransferStart(ZRMSG::tagMsgPacket*, tag_msg_elem*) override { return Add("start"); }
    bool OnTransferProgress(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return true;
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint8_t ok) override {
        return Add("complete " + std::to_string(ok));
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
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
    }
    size_t Count(const std::string& e) {
        size_t n = 0;
        for (const std::string& x : Events()) n += x == e;
        return n;
    }
    std::mutex mu;
    std::vector<std::string> events;
};

inline tag_st_buf Buf(const std::string& s) {
    tag_st_buf b;
    b.Assign(s.data(), int(s.size()));
    return b;
}

class FakeEnv : public IPicTransferEnv {
public:
    IZRCSSender* Sender() override { return &sender; }
    IIMNotify* Notify() override { return &notify; }
    bool SendMsgPacket(ZRMSG::tagMsgPacket*) override {
        ++sentMessages;
        return true;
    }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        if (!tickets) return false;
        out = dwType == 4 ? ticket4 : ticket17;
        return !out.IsEmpty();
    }
    bool GetTicket4Key(tag_st_buf& out) override {
        if (!tickets) return false;
        out = key4;
        return true;
    }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        ++updates;
        waiting = pSink;
        return true;
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        if (waiting == pSink) waiting = nullptr;
    }
    uint64_t SelfUin() override { return self; }

    HeldSender sender;
    Recorder notify;
    std::atomic<int> sentMessages{0};
    int updates = 0;
    CUpdateSignatureSink* waiting = nullptr;
    bool tickets = true;
    tag_st_buf ticket4 = Buf("T4-ticket-12"), ticket17 = Buf("seventeen-signature-of-32-bytes!"),
               key4 = Buf("0123456789abcdef");
    uint64_t self = 40001;
};

}  // namespace pictest
