/*
 * Lets manager tests run without a real session behind them: handshake calls and server results
 * are logged as short strings in calls, while sent packets are copied into sends. Setters write
 * through to a real configuration object, so what GetConfig hands out matches what was set. A test
 * steers the outcome with result on one instance and failConfig for all instances. live,
 * failConfig and last are static, so their values carry over from one test to the next.
 * EncodedHandshake supplies the matching input, built with the same codecs that the wire tests
 * check.
 */
#pragma once
// A stand-in session for the manager's tests: it records what the manager
// asks of it and keeps a real configuration; and a peer's handshake as the
// server relays it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/peer/mlcmgr.h"

namespace peertest {

class FakeSession : public CZRMiniLongCnnSessionBase {
public:
    struct SendCall {
        tagMiniChnSendParam param;
        std::vector<uint8_t> data;
    };

    static std::atomic<int> live;
    static std::atomic<bool> failConfig;
    // The most recently constructed session, not owned. The destructor leaves it as it is, so use
    // it only while that session is alive.
    static FakeSession* last;

    FakeSession() {
        ++live;
        last = this;
    }
    ~FakeSession() override { --live; }

    long AddRef() override { return ++m_ref; }
    // The count starts at 1 for the creator, so the last Release deletes the object. The new count
    // is held in a local because m_ref is gone after the delete.
    long Release() override {
        long n = --m_ref;
        if (n == 0) delete this;
        return n;
    }
    long GetRefCount() override { return m_ref.load(); }

    IZRMiniLongCnnConfig* GetConfig() override { return &cfg; }
    void ClearCookie() override { cookieCleared = true; }
    uint32_t GetSessionID() override { return sid; }
    // The peer and type are stored even when result is false, so a refused request still changes
    // cfg.
    bool RequestHandShake(uint64_t peer, uint16_t type) override {
        calls.push_back("request");
        cfg.SetPeerUin(peer);
        cfg.SetSessionType(type);
        return result;
    }
    bool CancelHandShake(const tagMiniCancelInfo& info) override {
        calls.push_back("cancel:" + std::to_string(info.dwReason));
        return result;
    }
    bool AcceptHandShake() override {
        calls.push_back("accept");
        return result;
    }
    bool OnRecvHandShake(uint16_t sub, tagHandShakeSC*) override {
        calls.push_back("handshake:" + std::to_string(sub));
        return result;
    }
    bool Connect() override { return result; }
    // Copies the bytes under the lock, so the caller may reuse its buffer and senders on several
    // threads don't corrupt the vector.
    bool Send(const tagMiniChnSendParam* p, const uint8_t* d, uint32_t n) override {
        std::lock_guard<std::mutex> g(sendLock);
        sends.push_back({*p, std::vector<uint8_t>(d, d + n)});
        return result;
    }
    void Notify(uint32_t, uint32_t) override {}
    void SetActive(bool b) override {
        active = b;
        cfg.SetActive(b ? 1 : 0);
    }
    void SetSID(uint32_t s) override {
        sid = s;
        cfg.SetSID(s);
    }
    // The peer is ullSecondUin because decoding puts the first account number on the wire, the
    // sender's, in that field. failConfig returns before cfg is touched.
    bool SetConfigFromHandShake(tagHandShakeSC* hs) override {
        if (failConfig) return false;
        cfg.SetPeerUin(hs->ullSecondUin);
        cfg.SetSessionType(hs->wSessionType);
        cfg.SetPeerMarks(hs->cMarkA, hs->cMarkB);
        CByteBuffer blob;
        blob.Assign(hs->bufCapBlob.pData, hs->bufCapBlob.dwLen);
        cfg.SetPeerCapBlob(blob);
        configured = true;
        return true;
    }
    // Command 5 timing out with an empty body is logged as "result:5:timeout:0"; without the
    // timeout it is "result:5:0".
    bool OnCSResult(uint16_t cmd, bool timeout, const CByteBuffer& body) override {
        calls.push_back("result:" + std::to_string(cmd) + (timeout ? ":timeout" : "") + ":" +
                        std::to_string(body.GetLength()));
        return result;
    }

    CZRMiniLongCnnConfig cfg;
    uint32_t sid = 0;
    bool active = false;
    bool configured = false;
    bool result = true;
    std::atomic<bool> cookieCleared{false};
    std::vector<std::string> calls;
    std::mutex sendLock;
    std::vector<SendCall> sends;

private:
    std::atomic<long> m_ref{1};
};

inline std::atomic<int> FakeSession::live{0};
inline std::atomic<bool> FakeSession::failConfig{false};
inline FakeSession* FakeSession::last = nullptr;

inline CZRMiniLongCnnSessionBase* MakeFakeSession() { return new FakeSession; }

// A handshake as it comes from the server: the sender's, to the receiver.
inline CByteBuffer EncodedHandshake(uint8_t sub, uint64_t sender, uint64_t receiver, uint32_t sid,
                                   bool goodContext = true) {
    tagContextData* ctx = tagContextData::CreateInstance();
    ctx->Set(1, "\x03", 1);
    CContextDataCodec cc;
    CByteBuffer ctxBytes;
    cc.Encode(ctx, ctxBytes);
    ctx->UnlockRelease();
    // Built as the sending side's record: ullFirstUin goes out first, and the receiver's decoder
    // then reads it into ullSecondUin.
    tagHandShakeCS* hs = tagHandShakeCS::CreateInstance();
    hs->cSubType = sub;
    hs->cMarkA = 1;
    hs->cMarkB = 4;
    hs->ullFirstUin = sender;
    hs->ullSecondUin = receiver;
    hs->wSessionType = 2;
    hs->dwSID = sid;
    if (goodContext)
        StBufFromByteBuffer(hs->bufContext, ctxBytes);
    else
        SetStBuf(hs->bufContext, "\x01\x00\x09", 3);  // item longer than the list
    CCSHandShakeCodec codec;
    CByteBuffer out;
    codec.Encode(hs, out);
    hs->UnlockRelease();
    return out;
}

}  // namespace peertest
