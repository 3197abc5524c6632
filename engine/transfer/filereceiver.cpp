/*
 * Receives files from a peer over a session, as numbered blocks with replies (CFileReceiver) or as
 * a header and a plain byte stream (CFileReceiverOriginalTcp). Init sets peer, session and sink;
 * an announcement then posts a request to the owner, and Accept opens a temporary file and tells
 * the peer where to start. Incoming data goes to the writer until Finish posts the result, and
 * RunFinish checks and renames the file. Requests, progress and results travel as posted messages,
 * and OnMsg turns them into sink calls. The shared base guards state, writer and file details with
 * one recursive mutex.
 */
#include "engine/transfer/filereceiver.h"

#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/core/corecheck.h"
#include "platform/os/clock.h"

namespace {

constexpr uint32_t kMsgReceiverEvent = 0x4C8;
// Shortest time between two progress events, apart from the first one and the one that reaches the
// full size.
constexpr uint32_t kReportEveryMs = 500;
// A name length in the stream header must stay below this, so 255 bytes is the longest taken.
constexpr uint32_t kMaxHeaderName = 256;

enum : uint32_t { kEventRequest = 1, kEventProgress = 2, kEventFinish = 3 };

// A snapshot of the values at posting time. The handler reports these instead of the receiver's
// current fields, which may have moved on before the message is handled. Which fields are filled
// depends on kind.
struct CReceiverEvent : CMsgPayload {
    uint32_t kind = 0;
    uint32_t result = 0;
    tag_st_stru16 name;
    uint64_t size = 0, received = 0, base = 0, rate = 0;
};

// Reads four bytes without a check; the caller must have made sure they are there.
uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

// ---- shared part ----

// ---- the sink's safe face ----

class CFileReceiverSinkSafe::CFileReceiverSinkWrap final
    : public CWeakWrap<CFileReceiverSink, CFileReceiverSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    // The wrapper is its own safe sink, so handing it to a receiver does not wrap it a second
    // time.
    CFileReceiverSink* GetSafeSink() override { return this; }
    // The lambda holds the arguments by reference, name included, so it has to run before this
    // call returns. The same goes for the other two callbacks.
    void OnFileRequest(uint64_t uPeer, uint32_t v, IFileReceiver* pRecv, const tag_st_stru16& name,
                       uint32_t dwSizeLow, uint32_t dwSizeHigh, uint32_t a, uint32_t b, uint32_t c) override {
        Forward([&](CFileReceiverSinkSafe& o) {
            o.OnFileRequest(uPeer, v, pRecv, name, dwSizeLow, dwSizeHigh, a, b, c);
        });
    }
    void OnRecvProgress(uint64_t uPeer, uint32_t v, IFileReceiver* pRecv, uint64_t u64FileSize, uint64_t u64Received,
                        uint64_t u64Base, uint64_t u64Rate) override {
        Forward([&](CFileReceiverSinkSafe& o) {
            o.OnRecvProgress(uPeer, v, pRecv, u64FileSize, u64Received, u64Base, u64Rate);
        });
    }
    void OnRecvComplete(uint64_t uPeer, uint32_t v, IFileReceiver* pRecv, uint32_t dwResult) override {
        Forward([&](CFileReceiverSinkSafe& o) { o.OnRecvComplete(uPeer, v, pRecv, dwResult); });
    }
};

// The wrapper is counted separately from its owner. Receivers keep a reference to the wrapper, not
// to the owner, so it can outlive the owner.
CFileReceiverSinkSafe::CFileReceiverSinkSafe() : m_pWrap(new CFileReceiverSinkWrap(this, WeakCell())) {}

// Gives up just the owner's reference; a receiver that still holds the wrapper keeps it alive.
CFileReceiverSinkSafe::~CFileReceiverSinkSafe() { m_pWrap->Release(); }

CFileReceiverSink* CFileReceiverSinkSafe::GetSafeSink() { return m_pWrap; }

// ---- receivers ----

CFileReceiverBase::CFileReceiverBase(const char* module, ILongCnnPort* pPort)
    : m_pModule(module), m_pPort(pPort ? pPort : GetLongCnnPort()) {}

CFileReceiverBase::~CFileReceiverBase() {
    if (m_pSink) m_pSink->Release();
}

// Returns the sink with an added reference, or null. The caller must release it, which lets it
// call the sink after unlocking even if Keep replaces the sink meanwhile.
CFileReceiverSink* CFileReceiverBase::TakeSink() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (m_pSink) m_pSink->AddRef();
    return m_pSink;
}

uint32_t CFileReceiverBase::State() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_dwState;
}

// Sets the file's details from outside instead of from an announcement. Both outputs are required
// and set to 0, so no resume is offered here.
bool CFileReceiverBase::SetFileInfo(const tag_st_stru16& name, uint32_t dwSizeLow, uint32_t dwSizeHigh,
                                    const tag_st_buf& hash, uint8_t* pResume, uint64_t* pOffset) {
    if (!pResume || !pOffset) return false;
    std::lock_guard<std::recursive_mutex> g(m_mu);
    m_strName = tag_st_str(name).c_str();
    m_u64FileSize = (uint64_t(dwSizeHigh) << 32) | dwSizeLow;
    std::memset(m_hash, 0, sizeof m_hash);
    // A hash of any other length turns the digest check off for this file instead of failing the
    // call.
    m_bHash = hash.dwLen == 32;
    if (m_bHash) std::memcpy(m_hash, hash.pData, 32);
    *pResume = 0;
    *pOffset = 0;
    return true;
}

// Builds fresh parameters for the command and returns false when the command has no form for this
// kind of peer.
bool CFileReceiverBase::Send(uint8_t cmd, bool bCurrent, const uint8_t* p, uint32_t n) {
    tagLongCnnSendParam param;
    if (!MakeFileCmdSendParam(cmd, bCurrent, param)) return false;
    return SendParam(param, p, n);
}

// While Accept has set m_pDefer, the send is handed that outbox along with the port, so it can go
// out after the lock is released.
bool CFileReceiverBase::SendParam(tagLongCnnSendParam& param, const uint8_t* p, uint32_t n) {
    return SendOrDefer(m_pDefer, m_pPort, m_uPeer, m_dwSessionId, param, p, n);
}

void CFileReceiverBase::Flags(uint8_t cRead, uint8_t cWrite) {
    FlagsOrDefer(m_pDefer, m_pPort, m_uPeer, m_dwSessionId, cRead, cWrite);
}

// The caller holds the lock. The port is not touched here; BindSink does that separately.
void CFileReceiverBase::Keep(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer,
                             uint32_t dwSessionId) {
    CFileReceiverSink* safe = pSink ? pSink->GetSafeSink() : nullptr;
    // The new reference is taken before the old one is dropped, so passing the same sink again
    // cannot destroy it in between.
    if (safe) safe->AddRef();
    if (m_pSink) m_pSink->Release();
    m_pSink = safe;
    m_wTransferVer = wTransferVer;
    m_wClientVer = wClientVer;
    m_uPeer = uPeer;
    m_dwSessionId = dwSessionId;
}

// Both Init methods call this after leaving their locked block, so the port is not entered with
// m_mu held and the fields it uses are already set.
void CFileReceiverBase::BindSink() {
    if (m_bBindSink) m_pPort->SetSessionSink(m_uPeer, m_dwSessionId, this);
}

// Restarts the clock for the rate. Bytes up to base were there before and do not count towards
// speed; clearing m_bReported lets the next progress go out at once.
void CFileReceiverBase::StartProgress(uint64_t base) {
    m_dwStartTick = os::GetTickCount();
    m_u64Base = base;
    m_bReported = false;
}

void CFileReceiverBase::Progress(uint64_t received, bool bFinal) {
    if (bFinal) received = m_u64FileSize;
    const uint32_t now = os::GetTickCount();
    // Unsigned subtraction keeps the interval right when the tick counter wraps. The last report
    // is let through even within the 500 ms.
    if (m_bReported && now - m_dwLastReport < kReportEveryMs && received != m_u64FileSize) return;
    m_bReported = true;
    m_dwLastReport = now;
    const uint32_t ms = now - m_dwStartTick;
    const uint64_t got = received > m_u64Base ? received - m_u64Base : 0;
    auto ev = std::make_unique<CReceiverEvent>();
    ev->kind = kEventProgress;
    ev->size = m_u64FileSize;
    ev->received = received;
    ev->base = m_u64Base;
    // Average bytes per second since StartProgress: 500000 new bytes in 2000 ms give 250000. When
    // no millisecond has passed, the byte count itself is used to avoid dividing by zero.
    ev->rate = ms ? got * 1000 / ms : got;
    cmsg_post_owned(kMsgReceiverEvent, std::move(ev), 0, GetSafeProc());
}

void CFileReceiverBase::PostRequest(const tag_st_stru16& name, uint64_t size) {
    auto ev = std::make_unique<CReceiverEvent>();
    ev->kind = kEventRequest;
    ev->name = name;
    ev->size = size;
    cmsg_post_owned(kMsgReceiverEvent, std::move(ev), 0, GetSafeProc());
}

// Records the first outcome only: once one is posted, later calls for the same file do nothing, so
// a session that ends just after success does not change the result. The state becomes finished
// later, in RunFinish. A new announcement clears the mark.
void CFileReceiverBase::Finish(uint32_t dwResult) {
    if (m_dwState == kStateFinished || m_bFinishPosted) return;
    m_bFinishPosted = true;
    auto ev = std::make_unique<CReceiverEvent>();
    ev->kind = kEventFinish;
    ev->result = dwResult;
    // If the message cannot be posted and this is already the core thread, the finish runs
    // directly so that the owner still hears of it.
    if (!cmsg_post_owned(kMsgReceiverEvent, std::move(ev), 0, GetSafeProc()) && IsOnCoreThread()) RunFinish(dwResult);
}

void CFileReceiverBase::RunFinish(uint32_t dwResult) {
    CFileReceiverSink* sink;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        // A second finish for the same file stops here, so the sink gets one completion for it.
        if (m_dwState == kStateFinished) return;
        m_dwState = kStateFinished;
        // Success is provisional until the digest and the rename have passed; a failure of either
        // changes the result the owner sees.
        if (dwResult == FILERECV_OK && !FinalCheck()) dwResult = FILERECV_CHECK_FAILED;
        // An unfinished temporary file goes with its writer.
        if (dwResult != FILERECV_OK) m_pWriter.reset();
        IMLog(2, m_pModule, "SId[%u] OVER: TargetUin[%u]eResult[%d],Call OnComplete", m_dwSessionId,
              unsigned(m_uPeer), int(dwResult));
        sink = TakeSink();
    }
    // The hook and the sink run outside the locked block, with the values gathered inside it. The
    // sink may call back into this receiver, for instance for ResultPath.
    OnFinished(dwResult);
    if (!sink) return;
    sink->OnRecvComplete(m_uPeer, 0, this, dwResult);
    sink->Release();
}

// Runs under the lock of RunFinish. A missing writer counts as a failure, since there is then no
// file to rename.
bool CFileReceiverBase::FinalCheck() {
    if (!m_pWriter) return false;
    // The digest is checked before the file takes its final name.
    if (m_bHash) {
        uint8_t digest[16];
        // Of the 32 stored hash bytes just the first 16 are compared, with the digest of the
        // file's head.
        if (!m_pWriter->HeadDigest(digest) || std::memcmp(digest, m_hash, 16) != 0) {
            IMLog(1, m_pModule, "SId[%u] ERROR: MD5 NO MATCH [%s]", m_dwSessionId, m_strName.c_str());
            return false;
        }
    }
    // The final path may differ from m_strName when that name is taken, so the name really used
    // comes back in result.
    std::string result;
    bool existed = false;
    if (!m_pWriter->CloseAndRename(m_strName, result, &existed)) {
        IMLog(1, m_pModule, "SId[%u] ReNameFile m_strFinalFileName[%s] strResultName[%s] failed", m_dwSessionId,
              m_strName.c_str(), result.c_str());
        return false;
    }
    // A file of that name came first: it stays, and this one took a free name.
    m_bExisted = existed;
    m_strResult = result;
    return true;
}

// Empty until a file has passed FinalCheck, and empty again once the next file is announced.
std::string CFileReceiverBase::ResultPath() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_strResult;
}

bool CFileReceiverBase::Existed() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_bExisted;
}

void CFileReceiverBase::OnSessionEvent(uint64_t, uint32_t, uint32_t dwEvent, const tag_st_buf&) {
    // Just these three events end a transfer; other session events leave it running.
    if (dwEvent != LONGCNN_EVENT_REFUSED && dwEvent != LONGCNN_EVENT_CANCELLED && dwEvent != LONGCNN_EVENT_FAILED)
        return;
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (m_dwState != kStateFinished) Finish(FILERECV_SESSION_ENDED);
}

void CFileReceiverBase::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    if (dwMsg != kMsgReceiverEvent || !data) return;
    // The message value is read back as a base pointer first and then narrowed to the event type,
    // which the message number tested above vouches for.
    const auto* ev = static_cast<const CReceiverEvent*>(reinterpret_cast<CMsgPayload*>(data));
    // The finish is handled before a sink is looked up, because the file must be checked and
    // renamed even when nobody listens.
    if (ev->kind == kEventFinish) {
        RunFinish(ev->result);
        return;
    }
    CFileReceiverSink* sink;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        // Progress still queued when the file ended is dropped, so the owner sees none after
        // completion. A request passes in any state.
        if (m_dwState == kStateFinished && ev->kind == kEventProgress) return;
        sink = TakeSink();
    }
    if (!sink) return;
    // The 64-bit size is split into the low and high halves that the callback takes.
    if (ev->kind == kEventRequest)
        sink->OnFileRequest(m_uPeer, 0, this, ev->name, uint32_t(ev->size), uint32_t(ev->size >> 32), 0, 0, 0);
    else
        sink->OnRecvProgress(m_uPeer, 0, this, ev->size, ev->received, ev->base, ev->rate);
    sink->Release();
}

// ---- commands ----

CFileReceiver::CFileReceiver(ILongCnnPort* pPort) : CFileReceiverBase("FileRecv", pPort) {}

bool CFileReceiver::Init(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer,
                         uint32_t, uint32_t dwSessionId) {
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        Keep(pSink, wTransferVer, wClientVer, uPeer, dwSessionId);
        m_pCodec.reset(NewFileCodec(wTransferVer));
        // The blocks' acknowledgements (current form only) go with parameters made once.
        m_bReDataParam = MakeFileCmdSendParam(PT_RE_DATA, true, m_reDataParam);
    }
    BindSink();
    return true;
}

void CFileReceiver::OnRecv(uint64_t, uint32_t, const tagLongCnnRecvInfo& info, const uint8_t* pData, uint32_t dwLen) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Before Init there is no codec, and every packet is dropped here.
    if (!IsFileCmdPacketType(info.wCmd) || !m_pCodec) return;
    uint8_t cmd;
    uint32_t index;
    // The index read here is not used; each handler decodes the full command again and compares
    // the index itself.
    if (!m_pCodec->DecodeHead(pData, dwLen, cmd, index)) return;
    switch (cmd) {
        case PT_SIZE_CONFIRM:
            IMLog(3, m_pModule, "SId[%u] Recv PT_SIZE_CONFIRM", m_dwSessionId);
            OnSizeConfirm(pData, dwLen);
            break;
        case PT_SHAKE:
            IMLog(3, m_pModule, "SId[%u] Recv PT_SHAKE", m_dwSessionId);
            OnShake(pData, dwLen);
            break;
        case PT_DATA: OnData(pData, dwLen); break;
        case PT_OVER:
            IMLog(3, m_pModule, "SId[%u] Recv PT_OVER TargetUin[%u]", m_dwSessionId, unsigned(m_uPeer));
            OnOver(pData, dwLen);
            break;
        default: break;
    }
}

void CFileReceiver::OnSizeConfirm(const uint8_t* p, uint32_t n) {
    uint32_t index = 0, size = 0;
    if (!m_pCodec->DecodeSizeConfirm(p, n, index, size)) return;
    if (size != 10000 && size != 8000 && size != 1000)
        IMLog(3, m_pModule, "SId[%u] Warnning ProcessCmdSizeConfirm dwSize[%d] not in [%d][%d][%d]", m_dwSessionId,
              int(size), 10000, 8000, 1000);
    // The same size is echoed whether or not it is one of the usual ones, and the reply goes
    // without padding.
    CByteBuffer b;
    if (m_pCodec->EncodeReSizeConfirm(index, size, b, false)) Send(PT_RE_SIZE_CONFIRM, Current(), b.GetData(), b.GetLength());
}

// Decides whether an announcement is a repeat, a latecomer or a new file. Repeats are needed
// because the peer resends until it is answered, and they must not restart a file being written.
// Just the path at the end resets the state and asks the owner.
void CFileReceiver::OnShake(const uint8_t* p, uint32_t n) {
    ShakeCmdInfo s;
    if (!m_pCodec->DecodeShake(p, n, s)) return;
    IMLog(3, m_pModule, "SId[%u] cSeq[%d] OldcSeq[%d] dwBlockSize[%u] dwFileSizeLow[%u] dwFileSizeHigh[%u]",
          m_dwSessionId, int(s.cSeq), int(m_shake.cSeq), s.dwBlockSize, s.dwFileSizeLow, s.dwFileSizeHigh);
    // A block size of 0 or an empty file is refused without an answer and without touching the
    // current transfer.
    if (s.dwBlockSize == 0 || s.FileSize() == 0) {
        IMLog(1, m_pModule,
              "SId[%u] Err ProcessCmdShake TmpShakeCmdInfo.dwBlockSize[%u] TmpShakeCmdInfo.dwFileSizeLow[%u] "
              "TmpShakeCmdInfo.dwFileSizeHigh[%u]",
              m_dwSessionId, s.dwBlockSize, s.dwFileSizeLow, s.dwFileSizeHigh);
        return;
    }
    const bool finished = m_dwState == kStateFinished;
    if (Current() && m_bHaveIndex) {
        if (!finished) {
            // While a file is in progress, an announcement of another index is ignored.
            if (s.dwFileIndex != m_dwFileIndex) return;
            IMLog(1, m_pModule, "SId[%u] TmpShakeCmdInfo.FileIndex[%u]cSeq[%d] <-> m_ShakeCmdInfo.FileIndex[%u]cSeq[%d]",
                  m_dwSessionId, s.dwFileIndex, int(s.cSeq), m_shake.dwFileIndex, int(m_shake.cSeq));
            // A repeat changes nothing of the file being written: only the sequence is taken.
            m_shake.cSeq = s.cSeq;
            if (m_dwState == kStateAccepted) SendReShake();
            return;
        }
        // After the end, just a higher index starts a new file. If the last one was 7, another 7
        // is a late repeat and 8 is new.
        if (s.dwFileIndex <= m_dwFileIndex) {
            IMLog(1, m_pModule,
                  "SId[%u] IsFinish It's TimeOut TmpShakeCmdInfo.dwFileIndex[%u] <= m_ShakeCmdInfo.dwFileIndex[%u] $$$$",
                  m_dwSessionId, s.dwFileIndex, m_dwFileIndex);
            return;
        }
    } else if (!Current() && m_dwState == kStateAccepted) {
        IMLog(1, m_pModule, "SId[%u] 旧版本重复收到PT_SHAKE,之前已经Accept过,直接回送RE_PT_SHAKE", m_dwSessionId);
        SendReShake();
        return;
    } else if (!Current() && m_dwState == kStateAnnounced) {
        return;  // the owner has not answered the first one yet
    }
    // A new file.
    m_shake = s;
    m_dwFileIndex = s.dwFileIndex;
    // Old announcements carry no index, so for them repeats are told apart by the state alone.
    m_bHaveIndex = Current();
    std::memcpy(m_hash, s.digest, 16);
    std::memcpy(m_hash + 16, s.digest2, 16);
    m_bHash = true;
    tag_st_stru16 name(s.szFileName, int(s.NameLen()));
    m_strName = tag_st_str(name).c_str();
    m_u64FileSize = s.FileSize();
    m_dwState = kStateAnnounced;
    m_bExisted = false;
    m_strResult.clear();
    m_bAccepted = false;
    // Without this, Finish would still see the previous file's outcome and ignore the new one's.
    m_bFinishPosted = false;
    m_pWriter.reset();
    PostRequest(name, m_u64FileSize);
}

// Sends made while the lock is held are collected in out and flushed after it is released.
bool CFileReceiver::Accept(const std::string& finalPath) {
    CLongCnnOutbox out;
    bool ok;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_pDefer = &out;
        ok = AcceptLocked(finalPath);
        m_pDefer = nullptr;
    }
    out.Flush(m_pPort, m_uPeer, m_dwSessionId);
    return ok;
}

bool CFileReceiver::AcceptLocked(const std::string& finalPath) {
    // Works just once for each announcement: a later call, or one before any file was announced,
    // returns false and changes nothing.
    if (m_dwState != kStateAnnounced || finalPath.empty()) return false;
    IMLog(2, m_pModule, "SId[%u] Accept [%s] toUin[%u]", m_dwSessionId, finalPath.c_str(), unsigned(m_uPeer));
    m_strName = finalPath;
    m_pWriter.reset(new CFileBlockWriter);
    if (!m_pWriter->OpenBeside(finalPath, ".oltmp")) {
        Finish(FILERECV_CREATE_FAILED);
        return false;
    }
    SendReShake();
    // SendReShake returns nothing; the state tells whether the writer took the sizes and the reply
    // could be built.
    if (m_dwState != kStateAccepted) {
        Finish(FILERECV_CREATE_FAILED);
        return false;
    }
    m_bAccepted = true;
    return true;
}

// Prepares the writer if needed and tells the peer the first block still wanted. Serves both the
// first acceptance and repeated announcements, so calling it again must not disturb blocks already
// written.
void CFileReceiver::SendReShake() {
    if (!m_pWriter) return;
    // A writer that is running keeps its blocks: a repeated announcement is only answered.
    if (!m_pWriter->IsSetUp() &&
        !m_pWriter->Setup(m_shake.FileSize(), m_shake.dwBlockSize, m_shake.dwBlockCount)) {
        IMLog(1, m_pModule, "SId[%u] refused announcement: block size[%u] count[%u]", m_dwSessionId,
              m_shake.dwBlockSize, m_shake.dwBlockCount);
        return;
    }
    const uint32_t start = m_pWriter->NextExpected();
    // Blocks already present are the base for the rate: start 3 with blocks of 1000 gives 3000. A
    // repeat skips this, which would otherwise reset the clock in mid-transfer.
    if (m_dwState != kStateAccepted) StartProgress(uint64_t(start) * m_shake.dwBlockSize);
    CByteBuffer b;
    if (!m_pCodec->EncodeReShake(m_dwFileIndex, m_shake.dwBlockSize, start, 1, b)) return;
    Send(PT_RE_SHAKE, Current(), b.GetData(), b.GetLength());
    // Set last, so a refused setup or a failed encoding leaves the state unchanged for
    // AcceptLocked to notice.
    m_dwState = kStateAccepted;
}

void CFileReceiver::OnData(const uint8_t* p, uint32_t n) {
    if (!m_pWriter || m_dwState != kStateAccepted) return;
    // The old codec leaves index alone, so this 0 has to match m_dwFileIndex, which is also 0
    // after an old announcement.
    uint32_t block = 0, index = 0;
    const uint8_t* payload;
    uint32_t len;
    if (!m_pCodec->DecodeData(p, n, block, index, payload, len)) return;
    // Just full blocks are taken here; the shorter rest of the file comes with PT_OVER.
    if (!len || index != m_dwFileIndex || len != m_shake.dwBlockSize) return;
    bool failed = false;
    // A block that is not added but has not failed either still goes on to the acknowledgement, so
    // the peer is answered again.
    if (m_pWriter->AddBlock(block, payload, len, failed)) {
        Progress(m_pWriter->GetReceivedBytes(), false);
    } else if (failed) {
        Finish(FILERECV_WRITE_FAILED);
        return;
    }
    // Old peers get no acknowledgement for single blocks.
    if (!Current()) return;
    uint32_t mark = 0x7FFFFFFF;
    // Tells the peer that the five blocks before this one are all there: for block 10, blocks 5 to
    // 9 are tested and the mark is 9. Requiring block > 4 keeps block - 5 from wrapping below
    // zero. Otherwise the preset value stays.
    if (block > 4 && m_pWriter->AllReceived(block - 5, block - 1)) mark = block - 1;
    uint8_t ack[kMaxReDataLen];
    uint32_t ackLen = 0;
    // With no destination the call just yields the length, 17 in this form; the second call then
    // fills ack.
    m_pCodec->EncodeReData(m_dwFileIndex, m_shake.dwBlockSize, block, mark, nullptr, ackLen);
    if (!m_bReDataParam || ackLen > sizeof ack ||
        !m_pCodec->EncodeReData(m_dwFileIndex, m_shake.dwBlockSize, block, mark, ack, ackLen))
        return;
    // A copy: the channel writes the sequence it takes into the parameters.
    tagLongCnnSendParam param = m_reDataParam;
    SendParam(param, ack, ackLen);
}

void CFileReceiver::OnOver(const uint8_t* p, uint32_t n) {
    uint32_t index = 0, count = 0, tail = 0, len = 0;
    const uint8_t* payload = nullptr;
    if (!m_pCodec->DecodeOver(p, n, index, count, tail, payload, len)) return;
    CByteBuffer b;
    // Answered before any check, so a peer that repeats the command after the file is done,
    // because the first reply was lost, still gets its answer.
    if (m_pCodec->EncodeReOver(index, b)) Send(PT_RE_OVER, Current(), b.GetData(), b.GetLength());
    // The tail is taken just for the accepted file and with the block count the writer expects. A
    // file of 2500 bytes in blocks of 1000 has count 2 and a tail of 500.
    if (!m_pWriter || m_dwState != kStateAccepted || index != m_dwFileIndex || len != tail ||
        count != m_pWriter->BlockCount())
        return;
    bool failed = false;
    // If the tail is neither added nor failed, the state stays accepted and later commands are
    // still handled.
    if (m_pWriter->AddOverData(count, payload, len, failed)) {
        Progress(m_u64FileSize, true);
        Finish(FILERECV_OK);
    } else if (failed) {
        Finish(FILERECV_WRITE_FAILED);
    }
}

// ---- plain stream ----

CFileReceiverOriginalTcp::CFileReceiverOriginalTcp(ILongCnnPort* pPort) : CFileReceiverBase("FileRecvOld", pPort) {}

bool CFileReceiverOriginalTcp::Init(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer,
                                    uint64_t uPeer, uint32_t, uint32_t dwSessionId) {
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        Keep(pSink, wTransferVer, wClientVer, uPeer, dwSessionId);
        // Bytes between two acknowledgements, which depends on the client version; SendAcks
        // divides by it.
        m_dwAckUnit = wClientVer <= 1230 ? 10240 : 102400;
        // Clients of 910 and below send no header: their files cannot be taken (their size is never told).
        m_bHeaderMode = wClientVer > 910;
        // From version 1100 on the header carries size and name; between 911 and 1099 it is just
        // the 32 hash bytes.
        m_bLongHeader = wClientVer >= 1100;
        m_bWantHeader = m_bHeaderMode;
    }
    BindSink();
    return true;
}

void CFileReceiverOriginalTcp::OnRecv(uint64_t, uint32_t, const tagLongCnnRecvInfo&, const uint8_t* pData,
                                      uint32_t dwLen) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!pData || !dwLen) return;
    if (m_bWantHeader)
        ParseHeader(pData, dwLen);
    else
        OnStreamData(pData, dwLen);
}

// Gathers the header in m_header across as many calls as it takes, since the stream may be cut
// anywhere. Once it is complete and valid, the file is announced to the owner; until then the
// method just returns and waits.
void CFileReceiverOriginalTcp::ParseHeader(const uint8_t* p, uint32_t n) {
    uint32_t used = 0;
    if (m_bLongHeader) {
        while (used < n) {
            if (m_header.size() >= 2) {
                // The first two bytes hold the length of the whole header, themselves included. A
                // name of 8 bytes makes 48, sent as 00 30.
                const uint32_t want = (uint32_t(uint8_t(m_header[0])) << 8) | uint8_t(m_header[1]);
                if (m_header.size() >= want) break;
                const uint32_t k = std::min(n - used, uint32_t(want - m_header.size()));
                m_header.append(reinterpret_cast<const char*>(p + used), k);
                used += k;
                if (m_header.size() >= want) break;
            } else {
                // Single bytes are taken until the length is known, because even those two bytes
                // may arrive in separate calls.
                m_header.push_back(char(p[used++]));
            }
        }
        if (m_header.size() < 2) return;
        const uint32_t want = (uint32_t(uint8_t(m_header[0])) << 8) | uint8_t(m_header[1]);
        if (m_header.size() < want) return;
    } else {
        const uint32_t k = std::min(n, uint32_t(32 - m_header.size()));
        m_header.append(reinterpret_cast<const char*>(p), k);
        used = k;
        if (m_header.size() < 32) return;
    }
    if (!DecodeHeader()) {
        IMLog(1, m_pModule, "SId[%u] DecodeHash failed", m_dwSessionId);
        // Dropping the bad header makes the next bytes received start a new one.
        m_header.clear();
        return;
    }
    m_bWantHeader = false;
    m_dwState = kStateAnnounced;
    m_bExisted = false;
    m_strResult.clear();
    m_bFinishPosted = false;
    tag_st_stru16 name;
    if (!m_strName.empty()) StringUTF82UTF16(m_strName.data(), int(m_strName.size()), name);
    PostRequest(name, m_u64FileSize);
    if (used < n) OnStreamData(p + used, n - used);
}

// Takes the fields out of a complete header: length at 0, hash at 2, size at 34, name length at 38
// and name at 40. A short header gives the hash alone, leaving the name empty and the size 0.
bool CFileReceiverOriginalTcp::DecodeHeader() {
    const auto* h = reinterpret_cast<const uint8_t*>(m_header.data());
    const uint32_t n = uint32_t(m_header.size());
    m_strName.clear();
    m_u64FileSize = 0;
    if (!m_bLongHeader) {
        std::memcpy(m_hash, h, 32);
        m_bHash = true;
        return true;
    }
    if (n < 2 + 32 + 4 + 2) return false;
    const uint32_t nameLen = (uint32_t(h[38]) << 8) | h[39];
    if (nameLen >= kMaxHeaderName) {
        IMLog(1, m_pModule, "SId[%u] Error DecodeHash FileNameSize too Long wFileNameSize[%d] >  MAX_FILENAME_LEN",
              m_dwSessionId, int(nameLen));
        return false;
    }
    // The name length is the peer's claim and is checked against the bytes really gathered before
    // the name is copied.
    if (n < 40 + nameLen) return false;
    std::memcpy(m_hash, h + 2, 32);
    m_bHash = true;
    m_u64FileSize = BE32(h + 34);
    m_strName.assign(reinterpret_cast<const char*>(h + 40), nameLen);
    return true;
}

bool CFileReceiverOriginalTcp::Accept(const std::string& finalPath) {
    bool sent;
    CLongCnnOutbox out;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        // Clears m_pDefer on every way out, early returns included. It is declared after the lock
        // guard, so it is destroyed first and the pointer is reset while still locked.
        struct Defer {
            CLongCnnOutbox*& slot;
            Defer(CLongCnnOutbox*& s, CLongCnnOutbox* o) : slot(s) { slot = o; }
            ~Defer() { slot = nullptr; }
        } defer(m_pDefer, &out);
        if (m_dwState != kStateAnnounced || finalPath.empty()) return false;
        IMLog(2, m_pModule, "SId[%u] Accept [%s] toUin[%u]", m_dwSessionId, finalPath.c_str(), unsigned(m_uPeer));
        m_strName = finalPath;
        m_pWriter.reset(new CFileBlockWriter);
        if (!m_pWriter->OpenBeside(finalPath, ".oltmp")) {
            Finish(FILERECV_CREATE_FAILED);
            return false;
        }
        // Reception continues behind whatever the temporary file already holds. The peer learns
        // this offset as four big-endian bytes: 70000 goes as 00 01 11 70.
        m_u64Resume = m_u64Received = m_pWriter->GetFileLength();
        const uint8_t offset[4] = {uint8_t(m_u64Resume >> 24), uint8_t(m_u64Resume >> 16), uint8_t(m_u64Resume >> 8),
                                   uint8_t(m_u64Resume)};
        sent = SendRaw(offset, 4);
        if (!sent) {
            Finish(FILERECV_SESSION_ENDED);
            return false;
        }
        m_dwState = kStateAccepted;
        // Acknowledgements count from the resume point, so both the count and the base start
        // afresh for this file.
        m_dwAcksSent = 0;
        StartProgress(m_u64Resume);
        // Nothing to receive: the (empty) file is complete at once and checked.
        if (m_u64FileSize == 0) StreamComplete();
    }
    // The acceptance itself must be out before sent is known: it goes now.
    out.Flush(m_pPort, m_uPeer, m_dwSessionId);
    // Done after the flush and outside the lock; OnFinished later sets the second flag back to 0.
    m_pPort->SetChannelFlags(m_uPeer, m_dwSessionId, 1, 1);
    return true;
}

bool CFileReceiverOriginalTcp::SendRaw(const uint8_t* p, uint32_t n) {
    tagLongCnnSendParam param;
    param.wCmd = 1;
    param.cSubCmd = 1;
    return SendParam(param, p, n);
}

void CFileReceiverOriginalTcp::OnStreamData(const uint8_t* p, uint32_t n) {
    if (m_dwState != kStateAccepted || !m_pWriter) return;
    // The stream is bounded by the announced size: bytes beyond it (all of
    // them for a size of 0, or a header that gives none) are not the file's.
    if (m_u64Received >= m_u64FileSize) return;
    // Cuts the piece at the end of the file: with 1000 announced, 900 received and 300 arriving,
    // 100 are written.
    if (m_u64Received + n > m_u64FileSize) n = uint32_t(m_u64FileSize - m_u64Received);
    if (!m_pWriter->WriteBytes(p, n)) {
        Finish(FILERECV_WRITE_FAILED);
        return;
    }
    m_u64Received += n;
    // Acknowledged after the write has succeeded, so the peer is not told of bytes that failed to
    // reach the file.
    SendAcks(false);
    Progress(m_u64Received, false);
    if (m_u64Received >= m_u64FileSize) StreamComplete();
}

// The last acknowledgement must go first, as SendAcks works just in the accepted state. Then the
// parser is made ready for another header, since further files may follow on the same stream.
void CFileReceiverOriginalTcp::StreamComplete() {
    SendAcks(true);
    m_bWantHeader = m_bHeaderMode;
    m_header.clear();
    Finish(FILERECV_OK);
}

void CFileReceiverOriginalTcp::SendAcks(bool bFinal) {
    if (m_dwState != kStateAccepted) return;
    // With a unit of 10240, 25000 bytes since the resume point make 2 due, and the final one makes
    // 3. Working from totals means that a piece spanning several units catches up in one call.
    const uint64_t due = (m_u64Received - m_u64Resume) / m_dwAckUnit + (bFinal ? 1 : 0);
    static const uint8_t ack[1] = {2};
    while (m_dwAcksSent < due) {
        // A refused send leaves the count as it is, so the missing acknowledgements are tried
        // again on the next data or channel event.
        if (!SendRaw(ack, 1)) break;
        ++m_dwAcksSent;
    }
}

void CFileReceiverOriginalTcp::OnChannelEvent(uint64_t, uint32_t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    // Once all bytes are in, the extra final acknowledgement counts as due here too, in case
    // StreamComplete could not send it.
    const bool done = m_u64Received >= m_u64FileSize;
    SendAcks(done);
}

void CFileReceiverOriginalTcp::OnFinished(uint32_t) { m_pPort->SetChannelFlags(m_uPeer, m_dwSessionId, 1, 0); }
