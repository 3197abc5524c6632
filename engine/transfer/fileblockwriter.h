#pragma once
// The writing side of a file received in blocks: CBlockBitmap records which
// blocks are in, CFileBlockWriter writes blocks that arrive in order straight
// to the temporary file, holds those that arrive early in a cache of about
// 1 MiB and writes them out in order once the gap closes, takes the last
// partial block, checks the file's digest and only then gives the file its
// final name (never replacing a file that is already there: the file then
// takes a free name beside it). Also the plain
// byte stream of older peers (WriteBytes). Not thread-safe: its owner
// serialises the calls. Log module "FileWriter".
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/md5.h"

class CBlockBitmap {
public:
    // A block count whose bitmap would pass this is refused.
    static constexpr uint32_t kMaxBits = 1u << 24;

    // Zeroed bits; false (and empty) for 0 or more than kMaxBits bits.
    bool Init(uint32_t bits);
    uint32_t BitCount() const { return m_dwBits; }
    // False for n at or beyond the bit count.
    bool Test(uint32_t n) const { return n < m_dwBits && (m_bits[n / 8] & (1u << (n % 8))); }
    // False for n at or beyond the bit count; counts newly set bits.
    bool Set(uint32_t n);
    // Both ends inclusive, in either order.
    bool SetRange(uint32_t a, uint32_t b);
    uint32_t SetCount() const { return m_dwSet; }
    // The highest bit set; 0 when none is.
    uint32_t Highest() const { return m_dwHighest; }
    bool IsComplete() const { return m_dwBits != 0 && m_dwSet == m_dwBits; }
    // The first clear bit (the bit count when none is clear).
    uint32_t FirstMissing();

private:
    std::vector<uint8_t> m_bits;
    uint32_t m_dwBits = 0;
    uint32_t m_dwSet = 0;
    uint32_t m_dwHighest = 0;
    uint32_t m_dwCursor = 0;
};

class CFileBlockWriter {
public:
    static constexpr uint32_t kCacheBytes = 1048576;
    static constexpr uint32_t kWriteBufferBytes = 307200;
    // The file stream's buffer, and the bytes between starts of write-back.
    static constexpr uint32_t kStreamBufferBytes = 256 * 1024;
    static constexpr uint32_t kWriteBackBytes = 2u << 20;
    // Larger blocks are refused: the cache holds at least one.
    static constexpr uint32_t kMaxBlockSize = kCacheBytes;
    // A file announced at this size or more is written by a thread of its own.
    static constexpr uint64_t kBackgroundWriteBytes = 2 * uint64_t(kWriteBackBytes);
    // That thread makes the file durable whenever it has caught up with the
    // writes and this much was written since its last sync.
    static constexpr uint64_t kDiskSyncBytes = 8u << 20;

    CFileBlockWriter();
    CFileBlockWriter(const CFileBlockWriter&) = delete;
    CFileBlockWriter& operator=(const CFileBlockWriter&) = delete;
    // Closes the file; the temporary file goes unless it was given its final name.
    ~CFileBlockWriter();

    // Creates the temporary file truncated, for reading and writing.
    bool Open(const std::string& tempPath);
    // Opens a temporary file of its own beside finalPath (MakeReceiveTempFile).
    bool OpenBeside(const std::string& finalPath, const char* suffix);
    // Refused without an open file, for block size 0 or above kMaxBlockSize,
    // for a block count whose bitmap would be too large, when the full blocks
    // exceed the file size, and once blocks have been taken (a running writer
    // is not reset; the same values again succeed and change nothing).
    bool Setup(uint64_t fileSize, uint32_t blockSize, uint32_t blockCount);
    bool IsSetUp() const { return m_bSetUp; }
    // File length / block size.
    uint32_t GetBlocksInFile();
    // One full block. False without "failed" for a wrong length, a number
    // that is not a full block, a block already in, or one too far ahead for
    // the cache; false with "failed" when the file cannot be written.
    bool AddBlock(uint32_t block, const uint8_t* data, uint32_t len, bool& failed);
    // The last partial block (number = block count) once every full block is in.
    bool AddOverData(uint32_t block, const uint8_t* data, uint32_t len, bool& failed);
    bool AllReceived(uint32_t first, uint32_t last) const;
    uint64_t GetReceivedBytes();
    // The plain stream: bytes appended at the end.
    bool WriteBytes(const uint8_t* data, uint32_t len);
    uint64_t GetFileLength();
    // The MD5 of the file's head as the announcement gives it: of the bytes
    // written since Open, taken as they are written (a large file's by its
    // hashing thread, which reads back each part just written). False before
    // anything was written, or when a write or that read failed.
    bool HeadDigest(uint8_t out[16]);
    // Syncs the disk thread made while a large file was written (0 for a file
    // written on the calling thread); what they made durable the final sync
    // need not wait for.
    uint32_t GetSyncsWhileWriting();
    // Closes the file, syncs it, and gives it its final path or, when a file
    // of that name exists, the first free name beside it (PlaceReceivedFile):
    // the earlier file is left alone, bExisted set and resultPath the name
    // given. False (the temporary file deleted) when the file could not be
    // written out, synced or named.
    bool CloseAndRename(const std::string& finalPath, std::string& resultPath, bool* bExisted = nullptr);

    uint32_t NextExpected() const { return m_dwWaitForSeq; }
    uint32_t BlockCount() const { return m_dwBlockCount; }
    uint32_t BlockSize() const { return m_dwBlockSize; }
    uint32_t CacheEntries() const { return uint32_t(m_cache.size()); }
    // Number of writes to the file so far (for the tests' order checks).
    uint32_t WriteCalls() const { return m_dwWrites; }
    const std::string& TempPath() const { return m_strTemp; }

private:
    struct Entry {
        uint32_t block = 0;
        bool used = false;
        std::vector<uint8_t> bytes;
    };
    class DiskWriter;
    bool Write(const uint8_t* data, uint32_t len);
    void StartDisk();
    // Everything gathered is in the file (the disk thread's digest taken
    // over); false when a write failed. True without a disk thread.
    bool SyncDisk();
    // Ends the disk thread, if one runs (before the file closes).
    void StopDisk();
    // Writes out the cached blocks that follow in order.
    bool Flush(bool& failed);
    void Close();

    std::string m_strTemp;
    FILE* m_fp = nullptr;
    // The stream's own buffer (outlives m_fp), and how far the file's
    // write-back has been started.
    std::unique_ptr<char[]> m_ioBuf;
    uint64_t m_u64Written = 0;
    uint64_t m_u64WriteBackAt = 0;
    // The digest of the head written so far (every write appends; while a
    // disk thread runs, it is the thread's).
    MD5Context m_head{};
    // A large file's disk thread, and the chunk being gathered for it.
    std::unique_ptr<DiskWriter> m_disk;
    bool m_bDiskTried = false;
    std::vector<uint8_t> m_chunk;
    bool m_bMoved = false;
    bool m_bSetUp = false;
    bool m_bTaken = false;
    bool m_bOverDone = false;
    uint32_t m_dwWaitForSeq = 0;
    uint64_t m_u64FileSize = 0;
    uint32_t m_dwBlockSize = 0;
    uint32_t m_dwBlockCount = 0;
    uint32_t m_dwWrites = 0;
    std::vector<Entry> m_cache;
    std::vector<uint8_t> m_writeBuf;
    CBlockBitmap m_bitmap;
};
