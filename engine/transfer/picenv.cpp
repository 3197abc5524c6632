/*
 * Binds the picture centres to the engine's singletons and ferries a transfer thread's reports to
 * its owner as messages. Each forwarding call looks its component up anew, so the environment
 * object keeps no state. A poster marks what it posts with the serial it was made with, which lets
 * the owner tell one transfer's messages from another's.
 */
#include "engine/transfer/picenv.h"

#include <atomic>
#include <string>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/extcmd.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"

namespace {

// Bounds the wait in PostResult: a thread facing a full queue gives up in the end instead of
// hanging.
constexpr int kMustPostTries = 2000;
std::atomic<uint64_t> g_u64Serial{0};

class CEnginePicTransferEnv : public IPicTransferEnv {
public:
    IZRCSSender* Sender() override { return GetCSSender(); }
    IIMNotify* Notify() override { return GetIMNotify(); }
    bool SendMsgPacket(ZRMSG::tagMsgPacket* pPacket) override { return GetMsgCenter()->SendMsgPacket(pPacket); }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        // A ticket never handed out counts as missing (the cache answers
        // true with an empty one while its update time is recent).
        return GetExtCmdHelper()->GetCachedTicket(out, dwType) && !out.IsEmpty();
    }
    bool GetTicket4Key(tag_st_buf& out) override { return GetSelfInfoEngine()->GetTicket4(out, TICKET_KEY4); }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        return GetSelfInfoEngine()->UpdateSignature(pSink);
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        GetSelfInfoEngine()->CancelUpdateSignature(pSink);
    }
    uint64_t SelfUin() override { return GetSelfUin(); }
};

}  // namespace

IPicTransferEnv* GetEnginePicTransferEnv() {
    // Made on first use and never deleted, so the pointer stays valid even while other statics are
    // destroyed.
    static CEnginePicTransferEnv* env = new CEnginePicTransferEnv;
    return env;
}

// fetch_add returns the old value, hence the + 1: the first serial is 1.
uint64_t NextPicTransferSerial() { return g_u64Serial.fetch_add(1) + 1; }

CPicThreadPoster::CPicThreadPoster(CMsgProc* pSafeProc, uint64_t u64Serial) : m_pProc(pSafeProc), m_u64Serial(u64Serial) {
    // Held until the destructor, so the owner's proc outlives the transfer thread's last post; it
    // must not be null.
    m_pProc->AddRef();
}

CPicThreadPoster::~CPicThreadPoster() { m_pProc->Release(); }

void CPicThreadPoster::PostResult(uint32_t dwResult) {
    for (int i = 0; i < kMustPostTries; ++i) {
        // The result travels in 16 bits, so codes must stay below 65536.
        if (cmsg_post(PIC_MSG_RESULT, uintptr_t(m_u64Serial), uint16_t(dwResult), m_pProc)) return;
        os::RealSleep(5);
    }
    IMLog(1, "PicTransfer", "transfer result [%u] could not be posted", dwResult);
}

void CPicThreadPoster::PostProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) {
    auto p = std::make_unique<CPicProgress>();
    p->u64Serial = m_u64Serial;
    p->dwTotal = dwTotal;
    p->dwDone = dwDone;
    p->dwStart = dwStart;
    p->dwSpeed = dwSpeed;
    // Tried once only, unlike a result: the next report carries newer figures anyway.
    cmsg_post_owned(PIC_MSG_PROGRESS, std::move(p), 0, m_pProc);
}

tag_st_str PicFileLeaf(const tag_st_str& path) {
    tag_st_str leaf;
    if (!GetFileNameFromPath(path, leaf)) return tag_st_str();
    return leaf;
}

void MakePicFolders(const tag_st_str& path) {
    const std::string p = path.c_str();
    // The search starts at 1 to skip a leading slash: "/a/b/c.jpg" creates "/a", then "/a/b", and
    // leaves the file name alone.
    for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1))
        CreateDirUTF8(p.substr(0, at).c_str());
}
