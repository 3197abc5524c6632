// Costs on the mini long connection's hot paths: a media packet through the
// send ring to its session, and decoding a peer's request with its context;
// and the CRC of every relay data packet, by tables and by folding.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/base/crc32bzip2.h"
#include "engine/peer/handshake.h"
#include "engine/peer/mlcmgr.h"
#include "engine/peer/mlcqueue.h"

namespace {

class NullSession : public CZRMiniLongCnnSessionBase {
public:
    long AddRef() override { return ++m_ref; }
    long Release() override {
        long n = --m_ref;
        if (n == 0) delete this;
        return n;
    }
    long GetRefCount() override { return m_ref; }
    IZRMiniLongCnnConfig* GetConfig() override { return &m_cfg; }
    void ClearCookie() override {}
    uint32_t GetSessionID() override { return 0; }
    bool RequestHandShake(uint64_t, uint16_t) override { return true; }
    bool CancelHandShake(const tagMiniCancelInfo&) override { return true; }
    bool AcceptHandShake() override { return true; }
    bool OnRecvHandShake(uint16_t, tagHandShakeSC*) override { return true; }
    bool Connect() override { return true; }
    bool Send(const tagMiniChnSendParam*, const uint8_t* d, uint32_t n) override {
        benchmark::DoNotOptimize(d[n - 1]);
        return true;
    }
    void Notify(uint32_t, uint32_t) override {}
    void SetActive(bool) override {}
    void SetSID(uint32_t) override {}
    bool SetConfigFromHandShake(tagHandShakeSC*) override { return true; }
    bool OnCSResult(uint16_t, bool, const CByteBuffer&) override { return true; }

private:
    long m_ref = 1;
    CZRMiniLongCnnConfig m_cfg;
};

CZRMiniLongCnnSessionBase* MakeNull() { return new NullSession; }

// SendData of a 2,048-byte packet on the caller's side and its delivery on
// the long-connection side (run here on one thread).
void BM_SendRingPacket(benchmark::State& state) {
    CMiniLongCnnMsgQueue::DisableThreadForTest();
    SetMiniLongCnnFactory(&MakeNull);
    CZRMiniLongCnnMgr* mgr = GetMiniLongCnnMgr();
    CZRMiniLongCnnSessionBase* session = nullptr;
    uint32_t sid = 0;
    mgr->CreateMiniLongCnn(&session, 1, &sid, nullptr);
    std::vector<uint8_t> pkt(2048, 0x5A);
    for (auto _ : state) {
        mgr->SendData(sid, MINI_CHN_CMD_DATA, pkt.data(), uint32_t(pkt.size()));
        CMiniLongCnnMsgQueue::Instance()->RunOnce();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pkt.size()));
}
BENCHMARK(BM_SendRingPacket);

void BM_DecodeRequest(benchmark::State& state) {
    tagContextData* ctx = tagContextData::CreateInstance();
    std::vector<uint8_t> info(40, 3), direct(48, 0);
    ctx->Set(CTX_REQUESTER_INFO, info.data(), uint32_t(info.size()));
    ctx->Set(CTX_DIRECT_ADDR, direct.data(), uint32_t(direct.size()));
    CContextDataCodec ctxCodec;
    CByteBuffer ctxBytes;
    ctxCodec.Encode(ctx, ctxBytes);
    ctx->UnlockRelease();
    tagHandShakeCS* cs = tagHandShakeCS::CreateInstance();
    cs->cSubType = HS_REQUEST;
    std::vector<uint8_t> caps(300, 7);
    SetStBuf(cs->bufCapBlob, caps.data(), uint32_t(caps.size()));
    StBufFromByteBuffer(cs->bufContext, ctxBytes);
    CCSHandShakeCodec codec;
    CByteBuffer bytes;
    codec.Encode(cs, bytes);
    cs->UnlockRelease();
    for (auto _ : state) {
        tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
        bool ok = codec.DecodeBufTo(bytes, hs);
        tagContextData* c = tagContextData::CreateInstance();
        ok = ok && ctxCodec.DecodeBufTo(hs->bufContext, c);
        benchmark::DoNotOptimize(ok);
        c->UnlockRelease();
        hs->UnlockRelease();
    }
}
BENCHMARK(BM_DecodeRequest);

// The CRC of one relay data packet's bytes (1,000) and of 64 KB.
void RunCrc(benchmark::State& state, uint32_t (*crc)(const uint8_t*, uint32_t)) {
    std::vector<uint8_t> data(size_t(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(crc(data.data(), uint32_t(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc32Bzip2Table(benchmark::State& state) { RunCrc(state, &crc32bzip2_detail::Crc32Bzip2Table); }
BENCHMARK(BM_Crc32Bzip2Table)->Arg(1000)->Arg(65536);

// As the relay channel calls it: folding where the processor has it.
void BM_Crc32Bzip2(benchmark::State& state) {
    state.SetLabel(crc32bzip2_detail::HasClmul() ? "folding" : "tables");
    RunCrc(state, &Crc32Bzip2);
}
BENCHMARK(BM_Crc32Bzip2)->Arg(1000)->Arg(65536);

}  // namespace
