#include "engine/transfer/fileblockwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

bool CBlockBitmap::Test(uint32_t n) const { return n < m_dwBits && (m_bits[n / 8] & (1u << (n % 8))); }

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

// ---- the head's hasher ----

// Hashes the file's head on a thread of its own: the writer tells how much
// of the head the file holds (after a flush), and the hasher reads that back
// and hashes it, following the writer until the digest is asked for.
class CFileBlockWriter::HeadHasher {
public:
    // fd stays open until Stop or Finish returned; ctx holds the digest of
    // the first `hashed` bytes.
    HeadHasher(int fd, const MD5Context& ctx, uint64_t hashed)
        : m_fd(fd), m_ctx(ctx), m_hashed(hashed), m_ready(hashed) {}
    ~HeadHasher() { Stop(); }

    bool Start() { return m_thread.Start("cv-xfer-hash", [this] { Run(); }); }

    // The file holds the head's bytes up to `bytes`.
    void Ready(uint64_t bytes) {
        std::lock_guard<std::mutex> g(m_mu);
        if (bytes > m_ready) m_ready = bytes;
        m_cv.notify_one();
    }

    // Once the head's first `bytes` (all of them in the file) are hashed, the
    // digest so far in ctx; false when the file could not be read.
    bool Finish(uint64_t bytes, MD5Context& ctx) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (bytes > m_ready) m_ready = bytes;
            m_final = true;
            m_cv.notify_one();
        }
        m_thread.Join(os::kInfinite);
        if (m_failed || m_hashed != bytes) return false;
        ctx = m_ctx;
        return true;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
            m_cv.notify_one();
        }
        m_thread.Join(os::kInfinite);
    }

private:
    static constexpr size_t kChunk = 256 * 1024;

    void Run() {
        std::vector<uint8_t> buf(kChunk);
        for (;;) {
            uint64_t from, to;
            {
                std::unique_lock<std::mutex> l(m_mu);
                m_cv.wait(l, [this] { return m_stop || m_final || m_ready > m_hashed; });
                if (m_stop || m_ready <= m_hashed) return;
                from = m_hashed;
                to = m_ready;
            }
            while (from < to) {
                const ssize_t got = ::pread(m_fd, buf.data(), size_t(std::min<uint64_t>(kChunk, to - from)), off_t(from));
                if (got < 0 && errno == EINTR) continue;
                std::lock_guard<std::mutex> g(m_mu);
                if (got <= 0) {
                    m_failed = true;
                    return;
                }
                MD5_Update(&m_ctx, buf.data(), uint32_t(got));
                from += uint64_t(got);
                m_hashed = from;
                if (m_stop) return;
            }
        }
    }

    const int m_fd;
    MD5Context m_ctx;
    std::mutex m_mu;
    std::condition_variable m_cv;
    uint64_t m_hashed, m_ready;
    bool m_final = false, m_stop = false, m_failed = false;
    os::Thread m_thread;
};

// ---- writer ----

CFileBlockWriter::CFileBlockWriter() = default;

CFileBlockWriter::~CFileBlockWriter() {
    Close();
    if (!m_bMoved && !m_strTemp.empty()) DeleteFileUTF8(m_strTemp.c_str());
}

void CFileBlockWriter::StopHasher() {
    if (!m_hasher) return;
    m_hasher->Stop();
    m_hasher.reset();
}

void CFileBlockWriter::Close() {
    StopHasher();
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
    m_bHeadLost = false;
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
    if (!m_fp || std::fwrite(data, 1, len, m_fp) != len) return false;
    if (m_u64Written < kHeadDigestBytes && !m_hasher)
        MD5_Update(&m_head, data, uint32_t(std::min<uint64_t>(len, kHeadDigestBytes - m_u64Written)));
    m_u64Written += len;
    if (m_u64Written - m_u64WriteBackAt >= kWriteBackBytes) {
        // Start the disk write-back of what is written so far, so that the
        // final sync has little left to wait for.
        if (std::fflush(m_fp) != 0) return false;
        ::sync_file_range(::fileno(m_fp), 0, 0, SYNC_FILE_RANGE_WRITE);
        m_u64WriteBackAt = m_u64Written;
        const uint64_t head = std::min(m_u64Written, kHeadDigestBytes);
        if (m_hasher) {
            m_hasher->Ready(head);
        } else if (m_u64FileSize >= kBackgroundHashBytes && m_u64Written < kHeadDigestBytes) {
            // The rest of the head is hashed beside the receiving thread.
            auto hasher = std::make_unique<HeadHasher>(::fileno(m_fp), m_head, head);
            if (hasher->Start()) m_hasher = std::move(hasher);
        }
    }
    return true;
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
    std::fflush(m_fp);
    const int64_t n = GetFileSize(m_fp);
    return n > 0 ? uint64_t(n) : 0;
}

bool CFileBlockWriter::HeadDigest(uint8_t out[16]) {
    std::memset(out, 0, 16);
    if (!m_fp || !m_u64Written) return false;
    if (m_hasher) {
        // The hasher's digest goes on as the writer's own.
        const bool flushed = std::fflush(m_fp) == 0;
        const bool ok = flushed && m_hasher->Finish(std::min(m_u64Written, kHeadDigestBytes), m_head);
        m_hasher.reset();
        if (!ok) {
            IMLog(1, kModule, "Error: the head of [%s] could not be read back", m_strTemp.c_str());
            MD5Init(&m_head);
            m_bHeadLost = true;
        }
    }
    if (m_bHeadLost) return false;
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
    if (std::fflush(m_fp) != 0) {
        // Bytes still in the stream did not reach the file: it is incomplete.
        IMLog(1, kModule, "Error: flush of [%s] failed", m_strTemp.c_str());
        Close();
        DeleteFileUTF8(m_strTemp.c_str());
        m_strTemp.clear();
        return false;
    }
    ::fsync(::fileno(m_fp));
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
