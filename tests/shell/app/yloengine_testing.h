/*
 * Each fake turns a call it records into a short text line in ops and, where the details matter,
 * keeps a copy of the structure passed in, so a test can check order by text and values by field.
 * The answers are fixed, except where a public field such as createOk, sendOk, peers or openResult
 * lets a test choose them. Nothing here calls back by itself: creating a session or setting a
 * callback just records it, and the test drives the next step. The logs are locked and the
 * counters atomic, while the structure lists are plain vectors.
 */
#pragma once
// The engine's side of the facade's tests: a session handle, a recording
// mini long-connection proxy and a recording media engine. The tests make
// the proxy's and the media engine's callbacks themselves, on the thread
// they choose.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/mlcproxy.h"
#include "platform/media/velmo.h"

namespace facadetest {

// A session handle: only its identity and id matter to the facade.
class Handle final : public IZRMiniLongCnn {
public:
    // The id stays the same for the handle's life. FakeProxy writes it into its log lines, which
    // is how a test tells sessions apart.
    explicit Handle(uint32_t sid) : sid_(sid) {}
    IZRMiniLongCnnConfig* GetConfig() override { return nullptr; }
    void ClearCookie() override {}
    uint32_t GetSessionID() override { return sid_; }
    bool RequestHandShake(uint64_t, uint16_t) override { return true; }
    bool CancelHandShake(const tagMiniCancelInfo&) override { return true; }
    bool AcceptHandShake() override { return true; }
    bool OnRecvHandShake(uint16_t, tagHandShakeSC*) override { return true; }
    bool Connect() override { return true; }
    bool Send(const tagMiniChnSendParam*, const uint8_t*, uint32_t) override { return true; }
    void Notify(uint32_t, uint32_t) override {}

private:
    uint32_t sid_;
};

// Calls that leave no trace here, such as SendMsgData and the Fire methods, just report success.
// The getters that return false leave their out value untouched.
class FakeProxy final : public IZRMiniLongCnnProxy {
public:
    // Guards ops alone. The lists of structures are appended before Log takes the lock, so read
    // them on the thread that makes the calls.
    std::mutex mu;
    std::vector<std::string> ops;
    std::vector<tagMiniCancelRequest> cancels;
    std::vector<tagMiniRequestInfo> requests;
    std::vector<tagMiniAcceptInfo> accepts;
    std::vector<uint64_t> cmdSenders;
    // Keyed by the handle's address and filled by the test. A session without an entry makes
    // GetSessionPeerUin fail.
    std::map<IZRMiniLongCnn*, uint64_t> peers;
    // These change the returned value alone: a refused create or send is still logged, so Count
    // counts attempts and not successes.
    bool createOk = true, sendOk = true;
    std::atomic<int> sends{0};
    IZRMiniLongCnnBeRequestSink* requestSink = nullptr;

    void Log(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        ops.push_back(s);
    }
    // Counts the lines that start with prefix, since rfind from position 0 can match nowhere else.
    // The prefix need not end at a word: "destroy 77" would count "destroy 770" too, so choose ids
    // that are not prefixes of each other.
    size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (const std::string& o : ops) n += o.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // The sink is ignored and no creation callback follows; the test calls HandleCreated itself. A
    // sid of 0 is what an outgoing call logs, as in "create 10001 0", and an incoming one logs its
    // own id.
    bool CreateMiniLongCnn(uint64_t own, uint32_t sid, IZRMiniLongCnnSink*) override {
        Log("create " + std::to_string(own) + " " + std::to_string(sid));
        return createOk;
    }
    bool DestroyMiniLongCnn(IZRMiniLongCnn* s) override {
        Log("destroy " + std::to_string(s->GetSessionID()));
        return true;
    }
    bool RequestHandShake(const tagMiniRequestInfo& i) override {
        requests.push_back(i);
        Log("request " + std::to_string(i.pSession->GetSessionID()));
        return true;
    }
    bool AcceptHandShake(const tagMiniAcceptInfo& i) override {
        accepts.push_back(i);
        Log("accept " + std::to_string(i.pSession->GetSessionID()));
        return true;
    }
    // The structure keeps the peer and session for field checks, the log line the order. Hanging
    // up session 77 with reason 4 gives "cancel 77 4".
    bool CancelHandShake(const tagMiniCancelRequest& i) override {
        cancels.push_back(i);
        Log("cancel " + std::to_string(i.pSession->GetSessionID()) + " " + std::to_string(i.dwReason));
        return true;
    }
    bool SendMsgData(IZRMiniLongCnn*, uint8_t, const uint8_t*, uint32_t) override { return true; }
    bool SendCSResult(IZRMiniLongCnn*, uint16_t, uint32_t, const uint8_t*, uint32_t) override { return true; }
    bool OnRecvCSCmd(uint16_t cmd, uint16_t, const uint8_t*, uint32_t, uint64_t sender) override {
        cmdSenders.push_back(sender);
        Log("cscmd " + std::to_string(cmd));
        return true;
    }
    bool Init(IZRMiniLongCnnBeRequestSink* s) override {
        requestSink = s;
        return true;
    }
    bool Uninit() override {
        requestSink = nullptr;
        return true;
    }
    // std::to_string promotes the channel to int, so channel 21 prints as "21" and not as a
    // character. Ten bytes on session 77 give "data 77 21 10".
    bool SendData(IZRMiniLongCnn* s, uint8_t ch, const uint8_t*, uint32_t len) override {
        ++sends;
        Log("data " + std::to_string(s->GetSessionID()) + " " + std::to_string(ch) + " " + std::to_string(len));
        return sendOk;
    }
    bool GetSessionType(IZRMiniLongCnn*, uint16_t*) override { return false; }
    bool GetSessionPeerUin(IZRMiniLongCnn* s, uint64_t* p) override {
        auto it = peers.find(s);
        if (it == peers.end()) return false;
        *p = it->second;
        return true;
    }
    // The length 8 covers the letters of "peer-cap" without the terminating zero.
    bool GetPeerContextBuf(IZRMiniLongCnn* s, CByteBuffer* b) override {
        Log("context " + std::to_string(s->GetSessionID()));
        return b->Assign("peer-cap", 8);
    }
    bool GetSessionByte(IZRMiniLongCnn*, uint8_t*) override { return false; }
    bool GetChannelType(IZRMiniLongCnn*, uint32_t*) override { return false; }
    bool FireCreateMiniLongCnn(IZRMiniLongCnn*, IZRMiniLongCnnSink*, uint32_t) override { return true; }
    bool FireBeRequested(uint32_t, uint16_t, uint64_t, IZRMiniLongCnnBeRequestSink*) override { return true; }
    bool FireRecvMsgData(IZRMiniLongCnn*, uint8_t, const uint8_t*, uint32_t, IZRMiniLongCnnSink*) override {
        return true;
    }
    bool FireRecvData(IZRMiniLongCnn*, uint8_t, const uint8_t*, uint32_t, IZRMiniLongCnnSink*) override {
        return true;
    }
    bool FireSessionEvent(IZRMiniLongCnn*, uint32_t, uint32_t, IZRMiniLongCnnSink*) override { return true; }
};

// Release counts down but deletes nothing, because the object is a member of the test fixture and
// must outlive the facade's use of it.
class FakeMedia final : public velmo::IVelmoEngine {
public:
    std::mutex mu;
    std::vector<std::string> ops;
    std::vector<velmo::VelmoAudioRecord> audio;
    std::vector<velmo::VelmoCaptureRecord> video;
    // Starts at 1 for the test's own reference, so a count back at 1 means the facade has returned
    // what it took.
    std::atomic<uint32_t> refs{1};
    std::atomic<int> feeds{0};
    velmo::IVelmoCallback* callback = nullptr;
    HRESULT openResult = S_OK;
    const uint8_t blob[4] = {1, 2, 3, 4};

    void Log(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        ops.push_back(s);
    }
    // Returns a copy, so a test can walk the lines without holding the lock.
    std::vector<std::string> Ops() {
        std::lock_guard<std::mutex> g(mu);
        return ops;
    }
    HRESULT QueryInterface(const zr::IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    // The new callback is referenced before the old one is released, so setting the same pointer
    // twice cannot drop its last reference in between. Passing null gives the held reference back.
    HRESULT SetCallback(velmo::IVelmoCallback* cb) override {
        if (cb) cb->AddRef();
        if (callback) callback->Release();
        callback = cb;
        Log(cb ? "callback" : "callback null");
        return S_OK;
    }
    HRESULT SetStreamState(int32_t s, int32_t d, int32_t on) override {
        Log("state " + std::to_string(s) + "," + std::to_string(d) + "," + std::to_string(on));
        return S_OK;
    }
    HRESULT GetCameraCount(int32_t* n) override {
        *n = 2;
        return S_OK;
    }
    HRESULT GetCameraName(int32_t, velmo::VelmoName*) override { return S_OK; }
    // Logged before the result is known, so a failed open also leaves exactly one line.
    HRESULT OpenCapture(const velmo::VelmoCaptureRecord* r) override {
        Log("open " + std::to_string(r->camera) + " " + std::to_string(r->width) + "x" + std::to_string(r->height));
        return openResult;
    }
    HRESULT CloseCapture() override {
        Log("close");
        return S_OK;
    }
    HRESULT GetDeviceCount(int32_t, int32_t* n) override {
        *n = 1;
        return S_OK;
    }
    HRESULT GetDeviceName(int32_t, int32_t, velmo::VelmoName*, uint32_t) override { return S_OK; }
    HRESULT GetLevel(int32_t, int32_t* l) override {
        *l = 33;
        return S_OK;
    }
    HRESULT GetVolume(int32_t, int32_t* v) override {
        *v = 50;
        return S_OK;
    }
    HRESULT SetVolume(int32_t, int32_t) override { return S_OK; }
    HRESULT SetVideoWindow(int32_t, uint64_t) override { return S_OK; }
    // Serves two directions. With own set it hands out a pointer to blob, which stays valid as
    // long as this object; otherwise it logs the peer's bytes as text.
    HRESULT Capability(const uint8_t* peer, uint32_t len, const uint8_t** own, uint32_t* ownLen) override {
        if (own) {
            *own = blob;
            *ownLen = sizeof blob;
            Log("own cap");
        } else {
            Log("peer cap " + std::string(reinterpret_cast<const char*>(peer), len));
        }
        return S_OK;
    }
    // The channel number decides what rec points to: an audio record for 2 and 3, a capture record
    // for 1. Those three need a non-null rec, while another channel may pass null, logged as
    // "none".
    HRESULT SetupChannel(int32_t ch, const void* rec) override {
        if (ch == 2 || ch == 3) audio.push_back(*static_cast<const velmo::VelmoAudioRecord*>(rec));
        if (ch == 1) video.push_back(*static_cast<const velmo::VelmoCaptureRecord*>(rec));
        Log("setup " + std::to_string(ch) + (rec ? "" : " none"));
        return S_OK;
    }
    HRESULT StopStream(int32_t s) override {
        Log("stop " + std::to_string(s));
        return S_OK;
    }
    // Counted but not logged, so feeding packets does not disturb checks on the last lines of ops.
    HRESULT FeedPacket(const uint8_t*, uint32_t) override {
        ++feeds;
        return S_OK;
    }
    HRESULT QueryCallStats(velmo::VelmoCallStats*) override { return S_OK; }
    HRESULT QueryMediaInfo(velmo::VelmoMediaInfo*) override { return S_OK; }
};

}  // namespace facadetest
