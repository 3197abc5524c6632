/*
 * Sends one file at a time to a peer over a long-connection session. Start opens the file and
 * sends a shake; the peer's answer names the first block, then whole blocks go out in batches, one
 * batch per channel event, and an over command carries the remaining tail. The block reader feeds
 * this from a cached window, which a read-ahead thread fills for larger files. The sender's state
 * is guarded by one recursive mutex; sends made inside Start are collected and flushed after
 * unlocking. Progress and completion reach the sink as posted messages, while the start report is
 * a direct call.
 */
#include "engine/transfer/filesender.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

constexpr const char* kModule = "FileSender";
constexpr const char* kReaderModule = "freader";
constexpr uint32_t kMsgSenderEvent = 0x4C9;
constexpr uint32_t kMaxNameBytes = 128;
constexpr uint32_t kReportEveryMs = 500;

enum : uint32_t { kEventProgress = 1, kEventComplete = 2 };

// The kind decides which fields count: result belongs to a completion, while size, total, base and
// rate belong to a progress report.
struct CSenderEvent : CMsgPayload {
    uint32_t kind = 0;
    uint32_t result = 0;
    uint64_t size = 0, total = 0, base = 0, rate = 0;
};

}  // namespace

// ---- read-ahead ----

// Reads chunks of a file in order from where it was pointed, on a thread of
// its own, at most kMaxReady ahead of the one taken last. A chunk that comes
// short (the file's end, or a failed read) is the last until the next Seek.
class CFileBlockReader::ReadAhead {
public:
    // The buffer is sized to a full chunk even when fewer bytes came in, so got, not the vector's
    // size, says how much is valid.
    struct Chunk {
        uint64_t offset = 0;
        uint32_t got = 0;
        bool ok = true;  // false: the read failed
        std::vector<uint8_t> bytes;
    };

    ReadAhead(int fd, uint32_t chunkBytes) : m_fd(fd), m_chunkBytes(chunkBytes) {}
    // Sets the stop flag under the lock so the thread can't miss it between its check and its
    // wait, then joins. A read already under way finishes first, so this can block for its length.
    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
        }
        m_work.notify_one();
        m_thread.Join(os::kInfinite);
    }

    // The offset is set without the lock because the thread does not exist yet; after this, Seek
    // is the way to move it.
    bool Start(uint64_t offset) {
        m_next = offset;
        return m_thread.Start("cv-xfer-read", [this] { Run(); });
    }

    // Drops what was read ahead and reads on from offset.
    void Seek(uint64_t offset) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            // A read may be running unlocked at this moment. Raising the generation makes Run
            // discard its result, so no bytes from the old position land in the queue after it was
            // cleared.
            ++m_generation;
            for (Chunk& c : m_ready) m_spare.push_back(std::move(c.bytes));
            m_ready.clear();
            m_next = offset;
            m_end = false;
        }
        m_work.notify_one();
    }

    // The next chunk in order, waiting for it: its bytes are swapped into
    // bytes, whose buffer the thread reads into again. A chunk of no bytes
    // once the file's end was passed.
    Chunk Take(std::vector<uint8_t>& bytes) {
        std::unique_lock<std::mutex> l(m_mu);
        // A short chunk is queued in the same locked step that sets m_end, so it is still handed
        // out. The second condition keeps a later call from waiting forever once the thread has
        // nothing more to read.
        m_taken.wait(l, [this] { return !m_ready.empty() || (m_end && !m_reading); });
        Chunk c;
        if (m_ready.empty()) return c;
        c = std::move(m_ready.front());
        m_ready.pop_front();
        // The caller's old buffer goes to the spares and the chunk's buffer to the caller, so no
        // file bytes are copied. The returned chunk then carries just offset, length and outcome.
        bytes.swap(c.bytes);
        m_spare.push_back(std::move(c.bytes));
        c.bytes = std::vector<uint8_t>();
        l.unlock();
        m_work.notify_one();
        return c;
    }

private:
    static constexpr size_t kMaxReady = 3;

    void Run() {
        std::unique_lock<std::mutex> l(m_mu);
        for (;;) {
            // Sleeps while three chunks wait or the end was reached. Take wakes it by freeing a
            // place, Seek by clearing m_end.
            m_work.wait(l, [this] { return m_stop || (!m_end && m_ready.size() < kMaxReady); });
            if (m_stop) return;
            Chunk c;
            c.offset = m_next;
            // Advanced before the lock is dropped, so a Seek during the read can set a new
            // position that this pass won't overwrite.
            m_next += m_chunkBytes;
            if (!m_spare.empty()) {
                c.bytes = std::move(m_spare.back());
                m_spare.pop_back();
            }
            const uint64_t generation = m_generation;
            m_reading = true;
            l.unlock();
            c.bytes.resize(m_chunkBytes);
            size_t got = 0;
            c.ok = ReadAtFully(m_fd, c.offset, c.bytes.data(), m_chunkBytes, got);
            c.got = uint32_t(got);
            l.lock();
            m_reading = false;
            // A Seek came in during the read: the chunk belongs to the old position, so only its
            // buffer is kept, and neither m_end nor the queue is touched.
            if (generation != m_generation) {
                m_spare.push_back(std::move(c.bytes));
            } else {
                if (!c.ok || c.got < m_chunkBytes) m_end = true;
                m_ready.push_back(std::move(c));
            }
            m_taken.notify_one();
        }
    }

    // Borrowed from the reader's FILE and not closed here, hence the join before the reader closes
    // the file.
    const int m_fd;
    const uint32_t m_chunkBytes;
    std::mutex m_mu;
    // m_work wakes the thread for room, a new position or stopping; m_taken wakes the caller
    // waiting in Take. Both go with m_mu.
    std::condition_variable m_work, m_taken;
    std::deque<Chunk> m_ready;
    std::vector<std::vector<uint8_t>> m_spare;
    uint64_t m_next = 0, m_generation = 0;
    bool m_end = false, m_reading = false, m_stop = false;
    os::Thread m_thread;
};

// ---- reader ----

CFileBlockReader::CFileBlockReader() = default;

CFileBlockReader::~CFileBlockReader() {
    // The thread reads the file: it ends before the file closes.
    m_ahead.reset();
    if (m_fp) std::fclose(m_fp);
}

// The name is checked before the file is opened: 127 bytes pass, 128 do not. The path, index and
// size are set only on success, and the file handle then stays open until the destructor.
uint32_t CFileBlockReader::Open(const std::string& path, uint32_t index) {
    tag_st_str name;
    if (!GetFileNameFromPath(tag_st_str(path.c_str()), name) || name.dwLen >= kMaxNameBytes)
        return FILESEND_NAME_TOO_LONG;
    m_fp = FOpenUTF8(path.c_str(), "rb");
    if (!m_fp) return FILESEND_OPEN_FAILED;
    const int64_t size = ::GetFileSize(m_fp);
    // The size is kept as a signed 32-bit value: files stay below 2 GiB.
    if (size <= 0 || size > 0x7FFFFFFF) return size <= 0 ? FILESEND_EMPTY_FILE : FILESEND_OPEN_FAILED;
    strPath = path;
    dwFileIndex = index;
    u64FileSize = uint64_t(size);
    return FILESEND_OK;
}

// Must run before ReadBlock, which refuses to read while the block size is zero. It forgets the
// cached window, so a repeated send reads the file anew; a read-ahead of the same block size is
// kept and later moved by Seek.
void CFileBlockReader::Prepare(uint32_t blockSize) {
    // Its chunks are whole blocks of the size before.
    if (blockSize != dwBlockSize) m_ahead.reset();
    m_bAheadTried = false;
    dwBlockSize = blockSize;
    // Counts whole blocks only; the tail is read as block number dwBlockCount. With blocks of
    // 1000, a file of 2500 bytes has 2 blocks and a tail of 500, one of 2000 has 2 and no tail,
    // and one of 700 has 0 and is all tail.
    dwBlockCount = uint32_t(u64FileSize / blockSize);
    // This value marks the window as empty; ReadBlock tests for it before trusting the range.
    m_dwFirst = m_dwLast = 0x7FFFFFFF;
    m_dwHighest = 0;
    m_bAnyRead = false;
}

bool CFileBlockReader::ReadAt(uint64_t offset, uint8_t* out, uint32_t n, uint32_t& got) {
    got = 0;
    if (!m_fp || ::fseeko(m_fp, off_t(offset), SEEK_SET) != 0) return false;
    got = uint32_t(std::fread(out, 1, n, m_fp));
    return true;
}

// Fills m_cache from offset, through the read-ahead thread for files of at least kReadAheadBytes
// and by a direct read otherwise. The chunk size is fixed by the first call's n, which is why
// Prepare drops the thread when the block size changes.
bool CFileBlockReader::Fill(uint64_t offset, uint32_t n, uint32_t& got) {
    if (!m_ahead && !m_bAheadTried && m_fp && u64FileSize >= kReadAheadBytes) {
        // Tried once per preparation: without its thread the reader reads on the calling thread.
        m_bAheadTried = true;
        auto ahead = std::make_unique<ReadAhead>(::fileno(m_fp), n);
        if (ahead->Start(offset)) {
            m_ahead = std::move(ahead);
            m_u64AheadAt = offset;
        }
    }
    if (!m_ahead) return ReadAt(offset, m_cache.data(), n, got);
    // In a forward run the next fill starts just where the last one ended, so the chunks already
    // read are used. Only a jump pays for a Seek, which throws them away.
    if (offset != m_u64AheadAt) m_ahead->Seek(offset);
    const ReadAhead::Chunk c = m_ahead->Take(m_cache);
    m_u64AheadAt = offset + n;
    got = c.got;
    if (!c.ok || got < n) {
        // Nothing is left to read ahead: the thread and its chunks go, and a
        // later send of the file starts them again.
        m_ahead.reset();
        m_bAheadTried = false;
    }
    return c.ok;
}

// Accepts block numbers from 0 to dwBlockCount, the last being the tail, whose len may be 0. out
// needs room for a whole block. Four cases follow: the tail, a block in the window, a block behind
// it, and a new window.
bool CFileBlockReader::ReadBlock(uint32_t block, uint8_t* out, uint32_t& len) {
    if (!dwBlockSize || block > dwBlockCount) return false;
    const uint64_t offset = uint64_t(block) * dwBlockSize;
    uint32_t got = 0;
    if (block == dwBlockCount) {
        const uint32_t tail = uint32_t(u64FileSize - offset);
        if (tail && (!ReadAt(offset, out, tail, got) || got != tail)) {
            IMLog(1, kReaderModule, "Err: Read Failed .dwReadBytes[%u] != m_u64FileSize[%llu]-m_dwBlockCount[%u]*m_dwBlockSize[%u]",
                  got, (unsigned long long)u64FileSize, dwBlockCount, dwBlockSize);
            return false;
        }
        len = tail;
        return true;
    }
    // The window holds whole blocks from m_dwFirst to m_dwLast. With blocks of 1000 and a window
    // starting at 4, block 6 is copied from byte 2000 of the cache.
    if (m_dwFirst != 0x7FFFFFFF && block >= m_dwFirst && block <= m_dwLast) {
        std::memcpy(out, m_cache.data() + uint64_t(block - m_dwFirst) * dwBlockSize, dwBlockSize);
        len = dwBlockSize;
        return true;
    }
    // A block before the furthest window's start is read alone, leaving the window and the
    // read-ahead where they are. With the window at 8 to 11, asking for block 3 reads just that
    // block, and block 9 still comes from memory.
    if (m_bAnyRead && block < m_dwHighest) {
        if (!ReadAt(offset, out, dwBlockSize, got) || got != dwBlockSize) {
            IMLog(1, kReaderModule, "Err: Read Failed .dwReadBytes[%u] != m_dwBlockSize[%u]", got, dwBlockSize);
            return false;
        }
        len = dwBlockSize;
        return true;
    }
    if (m_cache.empty()) {
        // At least one block must fit, so a block larger than kCacheBytes makes the cache grow to
        // its size.
        m_cache.resize(kCacheBytes < dwBlockSize ? dwBlockSize : kCacheBytes);
        if (m_cache.empty()) {
            IMLog(1, kReaderModule, "Err: m_bufRead.Resize[%d] failed\r\n", int(kCacheBytes));
            return false;
        }
    }
    // Rounded down to whole blocks so that a window never ends inside one.
    const uint32_t want = uint32_t(m_cache.size() / dwBlockSize * dwBlockSize);
    // A short fill is accepted only when it ends exactly at the size taken in Open; otherwise the
    // file changed or the read failed. With blocks of 1000, a window of 4000 and a file of 6500,
    // the fill at 4000 gets 2500 bytes and passes.
    if (!Fill(offset, want, got) || got < dwBlockSize ||
        (got < want && offset + got != u64FileSize)) {
        IMLog(1, kReaderModule, "Err: Read Failed .dwSeq[%u]*m_dwBlockSize[%u] + dwReadBytes[%u]) != m_u64FileSize[%llu] ",
              block, dwBlockSize, got, (unsigned long long)u64FileSize);
        m_dwFirst = m_dwLast = 0x7FFFFFFF;
        return false;
    }
    m_dwFirst = block;
    // Rounds down, leaving a partial block out of the window: 2500 bytes from block 4 give blocks
    // 4 and 5, and the 500 left over are read again as the tail.
    m_dwLast = block + got / dwBlockSize - 1;
    std::memcpy(out, m_cache.data(), dwBlockSize);
    len = dwBlockSize;
    if (!m_bAnyRead || block > m_dwHighest) m_dwHighest = block;
    m_bAnyRead = true;
    return true;
}

bool CFileBlockReader::Digest(uint8_t out[16]) { return m_fp && GetFileMD5(m_fp, out); }

// ---- sender ----

// ---- the sink's safe face ----

class CFileSenderSinkSafe::CFileSenderSinkWrap final : public CWeakWrap<CFileSenderSink, CFileSenderSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    // This object already is the safe face, so asking it again must not wrap it a second time.
    CFileSenderSink* GetSafeSink() override { return this; }
    void OnSendStart(uint64_t uPeer, uint32_t v, IFileSender* pSender) override {
        Forward([&](CFileSenderSinkSafe& o) { o.OnSendStart(uPeer, v, pSender); });
    }
    void OnSendProgress(uint64_t uPeer, uint32_t v, IFileSender* pSender, uint64_t u64FileSize, uint64_t u64Total,
                        uint64_t u64Base, uint64_t u64Rate) override {
        Forward([&](CFileSenderSinkSafe& o) {
            o.OnSendProgress(uPeer, v, pSender, u64FileSize, u64Total, u64Base, u64Rate);
        });
    }
    void OnSendComplete(uint64_t uPeer, uint32_t v, IFileSender* pSender, uint32_t dwResult) override {
        Forward([&](CFileSenderSinkSafe& o) { o.OnSendComplete(uPeer, v, pSender, dwResult); });
    }
};

CFileSenderSinkSafe::CFileSenderSinkSafe() : m_pWrap(new CFileSenderSinkWrap(this, WeakCell())) {}

// Gives back a reference instead of deleting: a sender that took its own in Init may still hold
// the wrap and call through it.
CFileSenderSinkSafe::~CFileSenderSinkSafe() { m_pWrap->Release(); }

CFileSenderSink* CFileSenderSinkSafe::GetSafeSink() { return m_pWrap; }

// ---- sender ----

CFileSender::CFileSender(ILongCnnPort* pPort) : m_pPort(pPort ? pPort : GetLongCnnPort()) {}

CFileSender::~CFileSender() {
    if (m_pSink) m_pSink->Release();
}

// Takes the reference under the lock, so the sink can be called without the lock even if another
// Init replaces it meanwhile. The caller must release a non-null result.
CFileSenderSink* CFileSender::TakeSink() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (m_pSink) m_pSink->AddRef();
    return m_pSink;
}

uint32_t CFileSender::State() {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    return m_dwState;
}

bool CFileSender::Init(CFileSenderSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer, uint32_t,
                       uint32_t dwSessionId) {
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        CFileSenderSink* safe = pSink ? pSink->GetSafeSink() : nullptr;
        // The new sink is referenced before the old one is released, so passing the same sink
        // again can't drop its last reference in between.
        if (safe) safe->AddRef();
        if (m_pSink) m_pSink->Release();
        m_pSink = safe;
        m_wTransferVer = wTransferVer;
        m_wClientVer = wClientVer;
        m_uPeer = uPeer;
        m_dwSessionId = dwSessionId;
        m_pCodec.reset(NewFileCodec(wTransferVer));
        // The blocks' send parameters, made once for the peer's form.
        m_bDataParam = MakeFileCmdSendParam(PT_DATA, Current(), m_dataParam);
    }
    // Done after unlocking, so the port is not called with m_mu held. The peer and session come
    // from the arguments, not from the members.
    if (m_bBindSink) m_pPort->SetSessionSink(uPeer, dwSessionId, this);
    return true;
}

// Replaces the reader and drops it again on failure, so a reader that exists has an open file. The
// current form gives each opened file a fresh index; the older form uses 0.
uint32_t CFileSender::OpenReader(const std::string& path) {
    m_pReader.reset(new CFileBlockReader);
    const uint32_t err = m_pReader->Open(path, Current() ? NextFileIndex() : 0);
    if (err) m_pReader.reset();
    return err;
}

bool CFileSender::OpenFile(const std::string& path, uint32_t& dwError) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    dwError = OpenReader(path);
    return dwError == 0;
}

// Fills all 32 bytes: the 16 of the digest first, then zeros.
bool CFileSender::GetFileHash(uint8_t out[32]) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_pReader) return false;
    std::memset(out, 0, 32);
    return m_pReader->Digest(out);
}

bool CFileSender::GetFileSize(uint64_t& out) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!m_pReader) return false;
    out = m_pReader->u64FileSize;
    return true;
}

bool CFileSender::SendFile(const std::string& path, uint32_t& dwError) { return Start(path, nullptr, dwError); }

bool CFileSender::SendFileToOlderTamrix(const std::string& path, const tag_st_stru16& sendName, uint32_t& dwError) {
    if (path.empty()) {
        dwError = FILESEND_BUSY;
        return false;
    }
    return Start(path, &sendName, dwError);
}

// Runs in three steps: claim the state and the reader under the lock, report the start without it,
// then lock again and send the shake. A busy sender, or one without a codec because Init has not
// run, is refused with FILESEND_BUSY.
bool CFileSender::Start(const std::string& path, const tag_st_stru16* pSendName, uint32_t& dwError) {
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (m_dwState != kStateIdle || !m_pCodec) {
            dwError = FILESEND_BUSY;
            return false;
        }
        dwError = FILESEND_OK;
        // A reader from OpenFile or from a finished send is used again when the path is the same
        // or empty; another path replaces it.
        if (m_pReader && !path.empty() && path != m_pReader->strPath) m_pReader.reset();
        if (m_pReader) {
            // A reader opened while the older form applied has index 0 and gets a real one now, as
            // the peer's answers are matched by index.
            if (Current() && m_pReader->dwFileIndex == 0) m_pReader->dwFileIndex = NextFileIndex();
        } else {
            dwError = OpenReader(path);
            if (dwError) return false;
        }
        if (pSendName) m_pReader->strSendName = *pSendName;
        m_dwState = kStateSending;
        m_bStarted = false;
        m_cExpect = 0;
        m_bReported = false;
        IMLog(2, kModule, pSendName ? "SId[%u] SendFileToOlderTamrix [%s],toUin[%u]" : "SId[%u] SendFile [%s],toUin[%u]",
              m_dwSessionId, m_pReader->strPath.c_str(), unsigned(m_uPeer));
    }
    // Called without the lock, so the sink may call back into the sender from here.
    if (CFileSenderSink* sink = TakeSink()) {
        sink->OnSendStart(m_uPeer, 0, this);
        sink->Release();
    }
    CLongCnnOutbox out;
    bool ok = true;
    {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        // While this is set, sends and flag changes go into the local outbox. It is cleared before
        // unlocking and flushed afterwards, so the port is not called under the lock.
        m_pDefer = &out;
        // The state is checked again because the send may have ended while the lock was free. On
        // failure the caller gets false and the sink also gets a posted completion.
        if (m_dwState == kStateSending && !SendShake()) {
            Complete(FILESEND_OPEN_FAILED);
            dwError = FILESEND_OPEN_FAILED;
            ok = false;
        }
        m_pDefer = nullptr;
    }
    out.Flush(m_pPort, m_uPeer, m_dwSessionId);
    return ok;
}

bool CFileSender::Send(uint8_t cmd, const uint8_t* p, uint32_t n) {
    tagLongCnnSendParam param;
    if (!MakeFileCmdSendParam(cmd, Current(), param)) return false;
    return SendOrDefer(m_pDefer, m_pPort, m_uPeer, m_dwSessionId, param, p, n);
}

void CFileSender::Flags(uint8_t cRead, uint8_t cWrite) {
    FlagsOrDefer(m_pDefer, m_pPort, m_uPeer, m_dwSessionId, cRead, cWrite);
}

// Prepares the reader, then announces index, size, block layout, name and digest. The digest is
// taken over the file here, under the lock, so a large file delays other callers. False means
// nothing was sent.
bool CFileSender::SendShake() {
    CFileBlockReader& r = *m_pReader;
    r.Prepare(m_dwBlockSize);
    ShakeCmdInfo info;
    info.dwFileIndex = r.dwFileIndex;
    // Counts the shakes of this reader, so sending the same open file again carries a higher
    // number.
    info.cSeq = ++r.cShakeCount;
    info.dwFileSizeLow = uint32_t(r.u64FileSize);
    info.dwFileSizeHigh = uint32_t(r.u64FileSize >> 32);
    info.dwBlockCount = r.dwBlockCount;
    info.dwBlockSize = r.dwBlockSize;
    if (!r.strSendName.IsEmpty()) {
        info.SetName(r.strSendName);
    } else {
        tag_st_str name;
        tag_st_stru16 wide;
        if (!GetFileNameFromPath(tag_st_str(r.strPath.c_str()), name) || name.IsEmpty() ||
            !StringUTF82UTF16(name.pStr, int(name.dwLen), wide))
            return false;
        info.SetName(wide);
    }
    if (!r.Digest(info.digest)) return false;
    CByteBuffer b;
    if (!m_pCodec->EncodeShake(info, b)) return false;
    IMLog(3, kModule, "SId[%u] SendShakeCmd size[%u] cSeq[%d]", m_dwSessionId, m_dwBlockSize, int(info.cSeq));
    m_cExpect = PT_RE_SHAKE;
    Send(PT_SHAKE, b.GetData(), b.GetLength());
    Flags(1, 0);
    return true;
}

void CFileSender::OnRecv(uint64_t, uint32_t, const tagLongCnnRecvInfo& info, const uint8_t* pData, uint32_t dwLen) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (!IsFileCmdPacketType(info.wCmd) || !m_pReader || !m_pCodec) return;
    uint8_t cmd;
    uint32_t index;
    // Packets for another file index are dropped, which keeps late answers to an earlier file from
    // steering this one.
    if (!m_pCodec->DecodeHead(pData, dwLen, cmd, index) || index != m_pReader->dwFileIndex) return;
    switch (cmd) {
        case PT_RE_SHAKE:
            IMLog(3, kModule, "SId[%u] ToUin[%u] Recv PT_RE_SHAKE", m_dwSessionId, unsigned(m_uPeer));
            OnReShake(pData, dwLen);
            break;
        case PT_RE_DATA: OnReData(pData, dwLen); break;
        case PT_RE_OVER:
            IMLog(3, kModule, "SId[%u] ToUin[%u] Recv PT_RE_OVER", m_dwSessionId, unsigned(m_uPeer));
            OnReOver(pData, dwLen);
            break;
        case PT_RE_SIZE_CONFIRM:
            IMLog(3, kModule, "SId[%u] ToUin[%u]  Recv PT_RE_SIZE_CONFIRM", m_dwSessionId, unsigned(m_uPeer));
            break;
        default: break;
    }
}

void CFileSender::OnReShake(const uint8_t* p, uint32_t n) {
    if (m_dwState != kStateSending || m_cExpect != PT_RE_SHAKE) return;
    // Preset to the expected values, so whatever the decoder leaves untouched passes the
    // comparison below and means starting at block 0.
    uint32_t index = m_pReader->dwFileIndex, size = m_dwBlockSize, start = 0;
    uint8_t flag = 1;
    if (!m_pCodec->DecodeReShake(p, n, index, size, start, flag)) return;
    if (index != m_pReader->dwFileIndex || size != m_dwBlockSize) return;
    // The file is smaller than one block: no data blocks exist, and the over command carries all
    // of it.
    if (m_pReader->dwBlockCount == 0) {
        m_bStarted = true;
        SendOver();
        return;
    }
    // A start past the end is pulled back to the block count, so the first pass of SendPieces goes
    // straight to the over command.
    if (start > m_pReader->dwBlockCount) start = m_pReader->dwBlockCount;
    m_dwNextBlock = m_dwAcked = start;
    // Blocks the peer already has become the base, so they count as done but not towards the rate.
    // Starting at block 3 with blocks of 1000 begins at 3000 bytes.
    Progress(uint64_t(start) * m_dwBlockSize, true);
    m_bStarted = true;
    m_cExpect = PT_RE_DATA;
    SendPieces(kBlocksPerEvent);
    // A small file may reach its over command within the first batch. SendOver has then turned the
    // write flag off, and it must stay off.
    if (m_cExpect != PT_RE_OVER) Flags(1, 1);
}

void CFileSender::OnReData(const uint8_t* p, uint32_t n) {
    if (!Current() || m_dwState != kStateSending || m_cExpect != PT_RE_DATA) return;
    uint32_t index = 0, size = 0, block = 0, mark = 0;
    if (!m_pCodec->DecodeReData(p, n, index, size, block, mark)) return;
    if (index != m_pReader->dwFileIndex || size != m_dwBlockSize) return;
    // An answer covers every block up to its number; repeats and older numbers are ignored. With 5
    // acknowledged, an answer for block 7 adds three blocks and makes it 8.
    if (block + 1 > m_dwAcked && block < m_pReader->dwBlockCount) {
        Progress(uint64_t(block + 1 - m_dwAcked) * m_dwBlockSize, false);
        m_dwAcked = block + 1;
    }
}

void CFileSender::OnReOver(const uint8_t* p, uint32_t n) {
    if (m_dwState != kStateSending || m_cExpect != PT_RE_OVER) return;
    uint32_t index = m_pReader->dwFileIndex;
    if (!m_pCodec->DecodeReOver(p, n, index) || index != m_pReader->dwFileIndex) return;
    // Adds whatever is still uncounted, the tail and any blocks whose answers did not arrive, so
    // the total ends at exactly the file size before completion is posted.
    Progress(m_pReader->u64FileSize - m_u64Total, false);
    m_cExpect = 0;
    Complete(FILESEND_OK);
}

void CFileSender::OnChannelEvent(uint64_t, uint32_t) {
    std::lock_guard<std::recursive_mutex> g(m_mu);
    SendPieces(kBlocksPerEvent);
}

// Sends at most budget blocks and needs m_mu held. The conditions are checked again on every turn
// because a failed read completes the send and drops the reader.
void CFileSender::SendPieces(uint32_t budget) {
    while (budget--) {
        if (!m_bStarted || m_dwState != kStateSending || m_cExpect == PT_RE_OVER || !m_pReader) return;
        if (m_dwNextBlock >= m_pReader->dwBlockCount) {
            // The older form has no per-block answers, so progress counts what was sent, and the
            // tail is added once the over command is out.
            if (SendOver() && !Current()) Progress(m_pReader->u64FileSize - m_u64Total, false);
            return;
        }
        // When a send is not taken, m_dwNextBlock stays put and the next channel event tries the
        // same block again.
        if (!SendDataBlock()) return;
        ++m_dwNextBlock;
        if (!Current()) {
            m_dwAcked = m_dwNextBlock;
            Progress(m_dwBlockSize, false);
        }
    }
}

bool CFileSender::CreateSendBuf() {
    if (!m_sendBuf.empty()) return true;
    uint32_t dataHead = 0, overHead = 0;
    m_pCodec->EncodeDataHead(nullptr, dataHead, 0, 0);
    m_pCodec->EncodeOverHead(nullptr, overHead, 0, 0, 0);
    // Room for the longer head, then one block. The payload sits at a fixed place and each head is
    // written right before it, so both go out as one piece. With heads of 12 and 16 and blocks of
    // 1000, the payload starts at 16 and the shorter head at 4.
    const uint32_t size = (dataHead > overHead ? dataHead : overHead) + m_dwBlockSize;
    m_sendBuf.resize(size);
    if (m_sendBuf.size() != size) {
        IMLog(1, kModule, "SId[%u] CreateSendBuf size[%d] failed", m_dwSessionId, int(size));
        return false;
    }
    m_dwDataHead = dataHead;
    m_dwOverHead = overHead;
    return true;
}

bool CFileSender::SendDataBlock() {
    if (m_dwBlockSize != m_pReader->dwBlockSize) {
        IMLog(1, kModule, "SId[%u] 严重错误: m_dwConfirmPacketSize[%u] != Reader BlockSize[%u]", m_dwSessionId,
              m_dwBlockSize, m_pReader->dwBlockSize);
        return false;
    }
    if (!CreateSendBuf()) return false;
    const uint32_t room = uint32_t(m_sendBuf.size()) - m_dwBlockSize;
    uint32_t len = 0;
    if (!m_pReader->ReadBlock(m_dwNextBlock, m_sendBuf.data() + room, len)) {
        // Complete drops the reader here, so nothing after a failed read may touch m_pReader.
        Complete(FILESEND_READ_FAILED);
        return false;
    }
    uint32_t head = m_dwDataHead;
    uint8_t* at = m_sendBuf.data() + room - head;
    if (!m_pCodec->EncodeDataHead(at, head, m_dwNextBlock, m_pReader->dwFileIndex)) return false;
    m_cExpect = PT_RE_DATA;
    if (!m_bDataParam) return false;
    // A copy: the channel writes the sequence it takes into the parameters.
    tagLongCnnSendParam param = m_dataParam;
    return SendOrDefer(m_pDefer, m_pPort, m_uPeer, m_dwSessionId, param, at, head + len);
}

bool CFileSender::SendOver() {
    if (!CreateSendBuf()) return false;
    const uint32_t room = uint32_t(m_sendBuf.size()) - m_dwBlockSize;
    uint32_t len = 0;
    // Block number dwBlockCount is the tail. For a file of whole blocks len is 0 and the command
    // carries its head alone.
    if (!m_pReader->ReadBlock(m_pReader->dwBlockCount, m_sendBuf.data() + room, len)) {
        Complete(FILESEND_READ_FAILED);
        return false;
    }
    uint32_t head = m_dwOverHead;
    uint8_t* at = m_sendBuf.data() + room - head;
    if (!m_pCodec->EncodeOverHead(at, head, m_pReader->dwFileIndex, m_pReader->dwBlockCount, len)) return false;
    if (!Send(PT_OVER, at, head + len)) return false;
    // Set only after the send was taken; until then SendPieces comes back here on the next channel
    // event. From now on data answers are ignored and just the over answer counts.
    m_cExpect = PT_RE_OVER;
    Flags(1, 0);
    return true;
}

// With bRestart, delta is the new starting total; otherwise it is added. The caller holds m_mu.
void CFileSender::Progress(uint64_t delta, bool bRestart) {
    const uint32_t now = os::GetTickCount();
    uint64_t rate = 0;
    if (bRestart) {
        m_u64Base = m_u64Total = delta;
        m_dwStartTick = now;
    } else {
        m_u64Total += delta;
        const uint32_t ms = now - m_dwStartTick;
        // Bytes per second since the restart, without the base: from 3000 to 503000 in 250 ms
        // gives 2000000. Within the first millisecond the plain byte count stands in, avoiding a
        // division by zero.
        rate = ms ? (m_u64Total - m_u64Base) * 1000 / ms : m_u64Total - m_u64Base;
    }
    const uint64_t size = m_pReader ? m_pReader->u64FileSize : 0;
    // The first report of a send and the one that reaches the full size pass regardless; others
    // wait until 500 ms have gone by. The unsigned tick difference also holds when the counter
    // wraps.
    if (m_bReported && now - m_dwLastReport < kReportEveryMs && m_u64Total != size) return;
    m_bReported = true;
    m_dwLastReport = now;
    auto ev = std::make_unique<CSenderEvent>();
    ev->kind = kEventProgress;
    ev->size = size;
    ev->total = m_u64Total;
    ev->base = m_u64Base;
    ev->rate = rate;
    cmsg_post_owned(kMsgSenderEvent, std::move(ev), 0, GetSafeProc());
}

// Ends the send and posts its result; the idle check makes that happen once per send, even if a
// session event follows a failure. After an error the reader is gone, so callers must return
// without using it.
void CFileSender::Complete(uint32_t dwResult) {
    if (m_dwState == kStateIdle) return;
    // The reader stays open after a finished file, for a following SendFile of the same path.
    if (dwResult != FILESEND_OK) m_pReader.reset();
    m_dwState = kStateIdle;
    m_bStarted = false;
    IMLog(2, kModule, "SId[%u] 文件发送结束,eResult[%d] TargetUin[%u] Call OnComplete", m_dwSessionId, int(dwResult),
          unsigned(m_uPeer));
    Post(kEventComplete, dwResult);
}

void CFileSender::Post(uint32_t kind, uint32_t result) {
    auto ev = std::make_unique<CSenderEvent>();
    ev->kind = kind;
    ev->result = result;
    cmsg_post_owned(kMsgSenderEvent, std::move(ev), 0, GetSafeProc());
}

void CFileSender::OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf&) {
    static const char* const texts[] = {"BeAccept dwUin[%u] dwSessionId[%u]", "BeRefuse dwUin[%u] dwSessionId[%u]",
                                        "BeCancel dwUin[%u] dwSessionId[%u]", "OnConnect dwUin[%u] dwSessionId[%u]",
                                        "OnConnectFail dwUin[%u] dwSessionId[%u]"};
    // The event number picks the text, so the bound must match the table's five entries.
    if (dwEvent < 5) IMLog(2, kModule, texts[dwEvent], unsigned(uPeer), dwSessionId);
    if (dwEvent != LONGCNN_EVENT_REFUSED && dwEvent != LONGCNN_EVENT_CANCELLED && dwEvent != LONGCNN_EVENT_FAILED)
        return;
    std::lock_guard<std::recursive_mutex> g(m_mu);
    if (m_dwState == kStateIdle) return;
    IMLog(2, kModule, "OnClose ...");
    // With the over command out, all of the file has been sent and just the answer is outstanding,
    // so a session ending now is reported as success.
    Complete(m_cExpect == PT_RE_OVER ? FILESEND_OK : FILESEND_SESSION_ENDED);
}

// The sink is called without m_mu and with a reference of its own, so it may start the next file
// from inside the report. The payload is only read here; its ownership went to the queue when it
// was posted.
void CFileSender::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    if (dwMsg != kMsgSenderEvent || !data) return;
    const auto* ev = static_cast<const CSenderEvent*>(reinterpret_cast<CMsgPayload*>(data));
    CFileSenderSink* sink = TakeSink();
    if (!sink) return;
    if (ev->kind == kEventProgress)
        sink->OnSendProgress(m_uPeer, 0, this, ev->size, ev->total, ev->base, ev->rate);
    else
        sink->OnSendComplete(m_uPeer, 0, this, ev->result);
    sink->Release();
}
