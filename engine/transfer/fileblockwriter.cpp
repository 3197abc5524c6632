#include "engine/transfer/fileblockwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/transfer/recvfile.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"

namespace {
constexpr const char* kModule = "FileWriter";
// The announcement's digest covers this much of the file's head.
constexpr uint64_t kHeadDigestBytes = 10002432;
}  // namespace

// ---- bitmap ----

bool CBlockBitmap::Init(uint32_t bits) {
    m_bits.clear();
    m_dwBits = m_dwSet = m_dwHighest = m_dwCursor = 0;
    if (bits == 0 || bits > kMaxBits) return false;
    m_bits.assign((bits - 1) / 8 + 1, 0);
    m_dwBits = bits;
    return true;
}

bool CBlockBitmap::Set(uint32_t n) {
    if (n >= m_dwBits) return false;
    uint8_t& b = m_bits[n / 8];
    const uint8_t mask = uint8_t(1u << (n % 8));
    if (!(b & mask)) {
        b |= mask;
        ++m_dwSet;
        if (n > m_dwHighest) m_dwHighest = n;
    }
    return true;
}

bool CBlockBitmap::SetRange(uint32_t a, uint32_t b) {
    if (a > b) std::swap(a, b);
    if (b >= m_dwBits) return false;
    for (uint32_t n = a;; ++n) {
        Set(n);
        if (n == b) break;
    }
    return true;
}

uint32_t CBlockBitmap::FirstMissing() {
    while (m_dwCursor < m_dwBits && Test(m_dwCursor)) ++m_dwCursor;
    return m_dwCursor;
}

// ---- the disk thread ----

// Writes a large file's bytes on a thread of its own, so that the receiving
// thread only gathers them: the writer hands over chunks in file order, and
// this thread appends each to the file and starts the write-back every
// kWriteBackBytes. Whenever it has caught up with the chunks and kDiskSyncBytes
// have been written since its last sync, it makes what is written durable,
// so that the sync before the file is named has only the rest to wait for
// (a disk's flush takes longer the more it holds unflushed). The head's
// digest is taken by a second thread from the file as written, a little
// behind the writes, so that hashing does not slow them. A failed write,
// sync or read is kept and refuses every later chunk.
class CFileBlockWriter::DiskWriter {
public:
    DiskWriter(int fd, uint64_t at, const MD5Context& head)
        : m_fd(fd), m_at(at), m_writeBackAt(at), m_syncedAt(at), m_written(at), m_hashed(at), m_head(head) {}
    ~DiskWriter() { Stop(); }

    bool Start() {
        if (m_hashed < kHeadDigestBytes && !m_hasher.Start("cv-xfer-hash", [this] { Hash(); })) return false;
        if (m_thread.Start("cv-xfer-write", [this] { Run(); })) return true;
        Stop();
        return false;
    }

    // Takes chunk's bytes (they follow the ones taken before) and leaves an
    // empty chunk in its place; waits while kMaxQueued chunks are waiting.
    // False once a write failed.
    bool Put(std::vector<uint8_t>& chunk) {
        std::unique_lock<std::mutex> l(m_mu);
        m_room.wait(l, [this] { return m_failed || m_queue.size() < kMaxQueued; });
        if (m_failed) return false;
        m_queue.push_back(std::move(chunk));
        if (m_spare.empty()) {
            chunk = std::vector<uint8_t>();
            chunk.reserve(kChunkBytes);
        } else {
            chunk = std::move(m_spare.back());
            m_spare.pop_back();
        }
        m_work.notify_one();
        return true;
    }

    // Waits until every chunk taken is in the file and the head's part of it
    // hashed; the head's digest so far in head. False when a write or the
    // hashing failed.
    bool Drain(MD5Context& head) {
        std::unique_lock<std::mutex> l(m_mu);
        m_room.wait(l, [this] { return m_queue.empty() && !m_busy && !m_hashing && (m_failed || !HashDue()); });
        head = m_head;
        return !m_failed;
    }

    // Writes what was taken and ends the threads.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
            m_work.notify_one();
            m_hashWork.notify_one();
        }
        if (m_thread.Started()) m_thread.Join(os::kInfinite);
        if (m_hasher.Started()) m_hasher.Join(os::kInfinite);
    }

    static constexpr size_t kChunkBytes = 256 * 1024;

    // Syncs made so far while the file was written.
    uint32_t Syncs() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_syncs;
    }

private:
    static constexpr size_t kMaxQueued = 24;

    void Run() {
        for (;;) {
            std::vector<uint8_t> chunk;
            {
                std::unique_lock<std::mutex> l(m_mu);
                m_work.wait(l, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                chunk = std::move(m_queue.front());
                m_queue.pop_front();
                m_busy = true;
            }
            const bool ok = m_failed || Append(chunk);
            chunk.clear();
            bool sync = false;
            {
                std::lock_guard<std::mutex> g(m_mu);
                if (!ok) m_failed = true;
                m_written = m_at;
                m_spare.push_back(std::move(chunk));
                // Still busy while it syncs: a drain waits for the sync.
                sync = !m_failed && m_queue.empty() && m_at - m_syncedAt >= kDiskSyncBytes;
                m_busy = sync;
                m_room.notify_all();
                m_hashWork.notify_one();
            }
            if (!sync) continue;
            const bool synced = Sync();
            std::lock_guard<std::mutex> g(m_mu);
            m_busy = false;
            ++m_syncs;
            if (!synced) m_failed = true;
            m_room.notify_all();
        }
    }

    bool Sync() {
        int r;
        while ((r = ::fdatasync(m_fd)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            IMLog(1, kModule, "Error: sync failed, errno[%d]", errno);
            return false;
        }
        m_syncedAt = m_at;
        return true;
    }

    bool Append(const std::vector<uint8_t>& chunk) {
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t n = ::write(m_fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                IMLog(1, kModule, "Error: write failed, errno[%d]", n < 0 ? errno : 0);
                return false;
            }
            done += size_t(n);
        }
        m_at += chunk.size();
        if (m_at - m_writeBackAt >= kWriteBackBytes) {
            ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            m_writeBackAt = m_at;
        }
        return true;
    }

    // Part of the head is written and not yet hashed (under the lock).
    bool HashDue() const { return m_hashed < std::min(m_written, kHeadDigestBytes); }

    // The hashing thread: reads back what the writes added to the head and
    // hashes it, piece by piece.
    void Hash() {
        std::vector<uint8_t> piece(kChunkBytes);
        std::unique_lock<std::mutex> l(m_mu);
        for (;;) {
            m_hashWork.wait(l, [this] { return m_stop || m_failed || HashDue(); });
            if (m_stop || m_failed) return;
            const uint64_t from = m_hashed;
            const size_t n = size_t(std::min({m_written, kHeadDigestBytes, from + kChunkBytes}) - from);
            m_hashing = true;
            l.unlock();
            size_t got = 0;
            const bool read = ReadAtFully(m_fd, from, piece.data(), n, got);
            const int error = read ? 0 : errno;
            const bool ok = read && got == n;
            // Only this thread changes the digest, and only here, while hashing.
            if (ok)
                MD5_Update(&m_head, piece.data(), uint32_t(n));
            else
                IMLog(1, kModule, "Error: read back for the digest failed, read[%zu] of [%zu], errno[%d]", got, n, error);
            l.lock();
            m_hashing = false;
            if (ok)
                m_hashed = from + n;
            else
                m_failed = true;
            m_room.notify_all();
        }
    }

    const int m_fd;
    // Only the writing thread touches these.
    uint64_t m_at, m_writeBackAt, m_syncedAt;
    // Under the lock: the bytes in the file, and those of them hashed.
    uint64_t m_written, m_hashed;
    // Changed by the hashing thread alone, outside the lock, while hashing
    // is set; read under the lock while it is not.
    MD5Context m_head;
    std::mutex m_mu;
    std::condition_variable m_work, m_room, m_hashWork;
    std::deque<std::vector<uint8_t>> m_queue;
    std::vector<std::vector<uint8_t>> m_spare;
    bool m_busy = false, m_hashing = false, m_stop = false, m_failed = false;
    uint32_t m_syncs = 0;
    os::Thread m_thread, m_hasher;
};

// ---- writer ----

CFileBlockWriter::CFileBlockWriter() = default;

CFileBlockWriter::~CFileBlockWriter() {
    Close();
    if (!m_bMoved && !m_strTemp.empty()) DeleteFileUTF8(m_strTemp.c_str());
}

bool CFileBlockWriter::SyncDisk() {
    if (!m_disk) return true;
    bool ok = m_chunk.empty() || m_disk->Put(m_chunk);
    MD5Context head;
    ok = m_disk->Drain(head) && ok;
    m_head = head;
    return ok;
}

uint32_t CFileBlockWriter::GetSyncsWhileWriting() { return m_disk ? m_disk->Syncs() : 0; }

void CFileBlockWriter::StopDisk() {
    if (!m_disk) return;
    m_disk->Stop();
    m_disk.reset();
    m_chunk = std::vector<uint8_t>();
}

void CFileBlockWriter::Close() {
    StopDisk();
    if (m_fp) {
        std::fclose(m_fp);
        m_fp = nullptr;
    }
}

bool CFileBlockWriter::Open(const std::string& tempPath) {
    Close();
    if (!m_bMoved && !m_strTemp.empty()) DeleteFileUTF8(m_strTemp.c_str());
    m_strTemp.clear();
    m_bMoved = m_bSetUp = m_bTaken = m_bOverDone = false;
    if (tempPath.empty()) return false;
    m_fp = FOpenUTF8(tempPath.c_str(), "w+b");
    if (!m_fp) return false;
    // Blocks go to the file in large writes.
    if (!m_ioBuf) m_ioBuf.reset(new char[kStreamBufferBytes]);
    std::setvbuf(m_fp, m_ioBuf.get(), _IOFBF, kStreamBufferBytes);
    m_u64Written = m_u64WriteBackAt = 0;
    MD5Init(&m_head);
    m_bDiskTried = false;
    m_strTemp = tempPath;
    return true;
}

bool CFileBlockWriter::Setup(uint64_t fileSize, uint32_t blockSize, uint32_t blockCount) {
    if (!m_fp || blockSize == 0 || blockSize > kMaxBlockSize || uint64_t(blockSize) * blockCount > fileSize)
        return false;
    // A bitmap of one bit per block: an absurd count is refused before anything is allocated.
    if (blockCount > CBlockBitmap::kMaxBits) return false;
    if (m_bSetUp && m_bTaken)
        return fileSize == m_u64FileSize && blockSize == m_dwBlockSize && blockCount == m_dwBlockCount;
    const uint32_t entries = kCacheBytes / blockSize;
    // A file of no full block needs no bitmap.
    if (blockCount && !m_bitmap.Init(blockCount)) return false;
    if (!blockCount) m_bitmap.Init(0);
    if (std::fseek(m_fp, 0, SEEK_END) != 0) return false;
    m_u64FileSize = fileSize;
    m_dwBlockSize = blockSize;
    m_dwBlockCount = blockCount;
    m_writeBuf.clear();
    m_writeBuf.reserve(kWriteBufferBytes);
    m_cache.assign(entries, Entry());
    IMLog(3, kModule, "PrepareBlockDataCache dwBlockDataCacheSize[%u] dwBlockDataCount[%u]", kCacheBytes, entries);
    m_dwWaitForSeq = 0;
    m_bSetUp = true;
    return true;
}

uint32_t CFileBlockWriter::GetBlocksInFile() {
    if (!m_dwBlockSize) return 0;
    return uint32_t(GetFileLength() / m_dwBlockSize);
}

bool CFileBlockWriter::Write(const uint8_t* data, uint32_t len) {
    if (!len) return true;
    ++m_dwWrites;
    if (!m_fp) return false;
    if (!m_disk && !m_bDiskTried && m_bSetUp && m_u64FileSize >= kBackgroundWriteBytes) StartDisk();
    if (m_disk) {
        // Gathered into chunks the disk thread writes.
        m_chunk.insert(m_chunk.end(), data, data + len);
        m_u64Written += len;
        return m_chunk.size() < DiskWriter::kChunkBytes || m_disk->Put(m_chunk);
    }
    if (std::fwrite(data, 1, len, m_fp) != len) return false;
    if (m_u64Written < kHeadDigestBytes)
        MD5_Update(&m_head, data, uint32_t(std::min<uint64_t>(len, kHeadDigestBytes - m_u64Written)));
    m_u64Written += len;
    if (m_u64Written - m_u64WriteBackAt >= kWriteBackBytes) {
        // Start the disk write-back of what is written so far, so that the
        // final sync has little left to wait for.
        if (std::fflush(m_fp) != 0) return false;
        ::sync_file_range(::fileno(m_fp), 0, 0, SYNC_FILE_RANGE_WRITE);
        m_u64WriteBackAt = m_u64Written;
    }
    return true;
}

void CFileBlockWriter::StartDisk() {
    // Tried once: a writer without its thread writes on the calling thread.
    m_bDiskTried = true;
    // What the stream holds goes first; from here on the disk thread appends.
    if (std::fflush(m_fp) != 0) return;
    auto disk = std::make_unique<DiskWriter>(::fileno(m_fp), m_u64Written, m_head);
    if (!disk->Start()) return;
    m_disk = std::move(disk);
    m_chunk.clear();
    m_chunk.reserve(DiskWriter::kChunkBytes);
}

bool CFileBlockWriter::AddBlock(uint32_t block, const uint8_t* data, uint32_t len, bool& failed) {
    failed = false;
    if (!m_bSetUp || !data || len != m_dwBlockSize || block >= m_dwBlockCount) return false;
    if (m_bitmap.Test(block)) return false;
    // The cache entry of a block this far ahead may still hold one that is not written yet.
    if (block - m_dwWaitForSeq >= m_cache.size()) return false;
    m_bTaken = true;
    m_bitmap.Set(block);
    if (block != m_dwWaitForSeq) {
        Entry& e = m_cache[block % m_cache.size()];
        e.block = block;
        e.used = true;
        e.bytes.assign(data, data + len);
        return true;
    }
    if (!Write(data, len)) {
        failed = true;
        return false;
    }
    ++m_dwWaitForSeq;
    if (!Flush(failed)) return false;
    return true;
}

bool CFileBlockWriter::Flush(bool& failed) {
    const size_t n = m_cache.size();
    while (n) {
        Entry& e = m_cache[m_dwWaitForSeq % n];
        if (!e.used || e.block != m_dwWaitForSeq) break;
        if (e.bytes.size() > kWriteBufferBytes) {
            // A block larger than the buffer goes on its own.
            if (!Write(m_writeBuf.data(), uint32_t(m_writeBuf.size())) ||
                !Write(e.bytes.data(), uint32_t(e.bytes.size()))) {
                failed = true;
                return false;
            }
            m_writeBuf.clear();
        } else {
            if (m_writeBuf.size() + e.bytes.size() > kWriteBufferBytes) {
                if (!Write(m_writeBuf.data(), uint32_t(m_writeBuf.size()))) {
                    failed = true;
                    return false;
                }
                m_writeBuf.clear();
            }
            m_writeBuf.insert(m_writeBuf.end(), e.bytes.begin(), e.bytes.end());
        }
        e.used = false;
        std::vector<uint8_t>().swap(e.bytes);
        ++m_dwWaitForSeq;
    }
    const bool ok = Write(m_writeBuf.data(), uint32_t(m_writeBuf.size()));
    m_writeBuf.clear();
    if (!ok) failed = true;
    return ok;
}

bool CFileBlockWriter::AddOverData(uint32_t block, const uint8_t* data, uint32_t len, bool& failed) {
    failed = false;
    if (!m_bSetUp || m_bOverDone) return false;
    if (block != m_dwBlockCount || m_dwWaitForSeq != m_dwBlockCount) {
        IMLog(1, kModule, "Err Add Over Data dwSeq[%d] != m_dwWaitForSeq[%d]", int(block), int(m_dwWaitForSeq));
        return false;
    }
    const uint64_t left = m_u64FileSize - uint64_t(m_dwBlockCount) * m_dwBlockSize;
    if (left != len) {
        IMLog(1, kModule, "Err Add Over Data u64LeftLen[%llu] != nBufLen[%u]", (unsigned long long)left, len);
        return false;
    }
    if (len && (!data || !Write(data, len))) {
        failed = data != nullptr;
        return false;
    }
    m_bTaken = true;
    m_bOverDone = true;
    return true;
}

bool CFileBlockWriter::AllReceived(uint32_t first, uint32_t last) const {
    if (first > last) std::swap(first, last);
    for (uint32_t n = first;; ++n) {
        if (!m_bitmap.Test(n)) return false;
        if (n == last) return true;
    }
}

uint64_t CFileBlockWriter::GetReceivedBytes() {
    if (!m_fp && m_bOverDone) return m_u64FileSize;
    const uint32_t first = m_dwBlockCount ? m_bitmap.FirstMissing() : 0;
    return uint64_t(first) * m_dwBlockSize;
}

bool CFileBlockWriter::WriteBytes(const uint8_t* data, uint32_t len) {
    if (!m_fp || (len && !data)) return false;
    return Write(data, len);
}

uint64_t CFileBlockWriter::GetFileLength() {
    if (!m_fp) return 0;
    SyncDisk();
    std::fflush(m_fp);
    const int64_t n = GetFileSize(m_fp);
    return n > 0 ? uint64_t(n) : 0;
}

bool CFileBlockWriter::HeadDigest(uint8_t out[16]) {
    std::memset(out, 0, 16);
    if (!m_fp || !m_u64Written) return false;
    if (!SyncDisk()) return false;
    MD5Context done = m_head;
    MD5Final(out, &done);
    return true;
}

bool CFileBlockWriter::OpenBeside(const std::string& finalPath, const char* suffix) {
    const std::string temp = MakeReceiveTempFile(finalPath, suffix);
    if (temp.empty()) return false;
    if (Open(temp)) return true;
    DeleteFileUTF8(temp.c_str());
    return false;
}

bool CFileBlockWriter::CloseAndRename(const std::string& finalPath, std::string& resultPath, bool* bExisted) {
    if (bExisted) *bExisted = false;
    if (!m_fp || finalPath.empty()) return false;
    const bool written = SyncDisk();
    StopDisk();
    if (!written || std::fflush(m_fp) != 0) {
        // Bytes still in the stream did not reach the file: it is incomplete.
        IMLog(1, kModule, "Error: flush of [%s] failed", m_strTemp.c_str());
        Close();
        DeleteFileUTF8(m_strTemp.c_str());
        m_strTemp.clear();
        return false;
    }
    // A file that did not reach the disk is not named: it could be cut short
    // or hold stale bytes after a crash.
    if (::fsync(::fileno(m_fp)) != 0) {
        IMLog(1, kModule, "Error: sync of [%s] failed, errno[%d]", m_strTemp.c_str(), errno);
        Close();
        DeleteFileUTF8(m_strTemp.c_str());
        m_strTemp.clear();
        return false;
    }
    Close();
    std::string placed = finalPath;
    if (finalPath != m_strTemp && !PlaceReceivedFile(m_strTemp, finalPath, placed, bExisted)) {
        DeleteFileUTF8(m_strTemp.c_str());
        IMLog(1, kModule, "Error: Rename m_strFileName[%s] to strChangeName[%s] failed", m_strTemp.c_str(),
              finalPath.c_str());
        m_strTemp.clear();
        return false;
    }
    m_bMoved = true;
    resultPath = placed;
    return true;
}
