/*
 * Puts a layer between SQLite and the real file system that moves file contents behind a header of
 * kDbFileHeadSize bytes and enciphers the pages of keyed databases with XXTEA. DbOpen registers
 * the layer once and opens through it; sqlite3_key then passes the key down as a file control,
 * which has to happen before the first page is read or written. Page writes of a keyed database
 * collect in a batch, and FlushPending enciphers and writes them before another operation relies
 * on them. Journals borrow the key, the batch and the known pages of their database file.
 */
#include "engine/storage/dbvfs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/base/log.h"
#include "engine/base/md5.h"

namespace {

constexpr const char* kLog = "DbVfs";
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kWordsPerPage = kDbPageSize / 4;
// Whole-page writes of a keyed database wait until this many are enciphered
// side by side: XXTEA is one long chain of dependent steps within a page, so
// pages only go faster together.
constexpr int kBatchPages = 8;
// Pages last written or read, plain and enciphered: the cipher has no
// per-page input, so a journal image of one of them needs no work.
constexpr int kKnownPages = 64;

struct KnownPage {
    uint8_t plain[kDbPageSize];
    uint8_t cipher[kDbPageSize];
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
// Stays an error until RegisterOnce gets as far as registering, so its early returns count as
// failures.
int g_registerRc = SQLITE_ERROR;
std::once_flag g_once;

std::atomic<DbVfsWriteHook> g_hook{nullptr};
std::atomic<uint64_t> g_dbSyncs{0};
std::atomic<void*> g_hookCtx{nullptr};

// SQLite allocates this struct as raw memory and VfsOpen fills it with zeros, so its members must
// stay plain data; base comes first so that a sqlite3_file pointer can be cast to it.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    DbFileKind kind;
    ShimFile* main;  // a journal's database file
    bool keyed;
    bool pageIo;  // a page went through this file (the key can no longer change)
    uint8_t digest[16];
    uint32_t key[4];
    uint8_t* buf;
    size_t cap;
    // The last page a partial read deciphered, by its enciphered bytes: SQLite
    // reads 16 bytes of page 1 at the start of every read transaction.
    int64_t partialOff;
    uint8_t* partialCipher;  // kDbPageSize bytes, then the plain page
    // Plain pages written but not yet passed down (keyed databases only); any
    // other call on the file or on its journal passes them down first, so
    // only consecutive page writes change order among themselves.
    uint8_t* pending;  // kBatchPages pages
    int64_t pendingOff[kBatchPages];
    int pendingCount;
    KnownPage* known;  // kKnownPages, a ring
    int knownNext;
    int knownCount;
};

// Rounded up to a multiple of 8 because the real VFS's file object lies right behind: a size of
// 100 would give 104.
constexpr size_t kShimSize = (sizeof(ShimFile) + 7) & ~size_t(7);

ShimFile* Shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Key the file's pages are enciphered under, or null when it has none.
const uint32_t* CipherKey(const ShimFile* p) {
    // A journal has no key of its own: it uses the database's, so the page images in it are
    // enciphered like the database's pages.
    if (p->kind == DbFileKind::MainDb) return p->keyed ? p->key : nullptr;
    if (p->kind == DbFileKind::MainJournal && p->main && p->main->keyed) return p->main->key;
    return nullptr;
}

bool Reserve(ShimFile* p, size_t n) {
    // The buffer only grows. When realloc fails the old one stays valid and is still freed on
    // close.
    if (p->cap >= n) return true;
    auto* b = static_cast<uint8_t*>(std::realloc(p->buf, n));
    if (!b) return false;
    p->buf = b;
    p->cap = n;
    return true;
}

void EncryptPages(uint8_t* data, size_t n, const uint32_t key[4]) { DbXxteaEncryptPages(data, int(n / kDbPageSize), key); }

void DecryptPages(uint8_t* data, size_t n, const uint32_t key[4]) {
    for (size_t off = 0; off + kDbPageSize <= n; off += kDbPageSize) DbXxteaDecrypt(data + off, kWordsPerPage, key);
}

// Bytes of [phys, phys + amt) that lie inside the file.
int64_t Available(ShimFile* p, int64_t phys, int64_t amt) {
    sqlite3_int64 size = 0;
    if (p->real->pMethods->xFileSize(p->real, &size) != SQLITE_OK) return 0;
    int64_t n = size - phys;
    return n < 0 ? 0 : (n > amt ? amt : n);
}

// A rollback journal record is {u32 page number, page image, u32 checksum} and
// starts on a multiple of 8 past a sector-aligned header, so its image is the
// only page-sized piece that starts 4 bytes past a multiple of 8.
bool IsJournalImage(int64_t off, int amt) { return amt > 0 && amt % kDbPageSize == 0 && off % 8 == 4; }

void Remember(ShimFile* p, const uint8_t* plain, const uint8_t* cipher) {
    if (!p->known) {
        p->known = static_cast<KnownPage*>(std::malloc(sizeof(KnownPage) * kKnownPages));
        // Without memory the pages are simply not remembered; journal images are then enciphered
        // again.
        if (!p->known) return;
    }
    KnownPage& k = p->known[p->knownNext];
    std::memcpy(k.plain, plain, kDbPageSize);
    std::memcpy(k.cipher, cipher, kDbPageSize);
    p->knownNext = (p->knownNext + 1) % kKnownPages;
    if (p->knownCount < kKnownPages) ++p->knownCount;
}

const uint8_t* KnownCipher(const ShimFile* p, const uint8_t* plain) {
    // Looks the page up by its whole plain content, so a hit is right wherever the page came from.
    // The entries stay valid because the key cannot change once a page went through the file.
    for (int i = 0; i < p->knownCount; ++i)
        if (std::memcmp(p->known[i].plain, plain, kDbPageSize) == 0) return p->known[i].cipher;
    return nullptr;
}

// Enciphers the pending pages together and writes them, runs of adjacent
// pages in one call. The partial-read cache learns page 1 from here.
int FlushPending(ShimFile* p) {
    if (p->pendingCount == 0) return SQLITE_OK;
    const int count = p->pendingCount;
    // Cleared before the write, so the pages of a failed flush are not tried again; the error goes
    // to the call that caused the flush.
    p->pendingCount = 0;
    int order[kBatchPages];
    // Insertion sort by offset: offsets 2048, 0, 1024 give the order 1, 2, 0, and the loop further
    // down then writes the three pages in one call at 0 + kDbFileHeadSize.
    for (int i = 0; i < count; ++i) {
        int j = i;
        for (; j > 0 && p->pendingOff[order[j - 1]] > p->pendingOff[i]; --j) order[j] = order[j - 1];
        order[j] = i;
    }
    if (!Reserve(p, size_t(count) * kDbPageSize)) return SQLITE_IOERR_NOMEM;
    for (int i = 0; i < count; ++i)
        std::memcpy(p->buf + size_t(i) * kDbPageSize, p->pending + size_t(order[i]) * kDbPageSize, kDbPageSize);
    // The copy in buf is enciphered while pending keeps the plain pages, which Remember and the
    // partial-read cache still need.
    DbXxteaEncryptPages(p->buf, count, p->key);
    int rc = SQLITE_OK;
    for (int i = 0; i < count && rc == SQLITE_OK;) {
        int run = 1;
        while (i + run < count && p->pendingOff[order[i + run]] == p->pendingOff[order[i]] + int64_t(run) * kDbPageSize)
            ++run;
        rc = p->real->pMethods->xWrite(p->real, p->buf + size_t(i) * kDbPageSize, run * kDbPageSize,
                                       p->pendingOff[order[i]] + kDbFileHeadSize);
        i += run;
    }
    if (rc == SQLITE_OK) {
        for (int i = 0; i < count; ++i)
            Remember(p, p->pending + size_t(order[i]) * kDbPageSize, p->buf + size_t(i) * kDbPageSize);
    }
    if (p->partialCipher) {
        for (int i = 0; i < count; ++i) {
            if (p->pendingOff[order[i]] != p->partialOff) continue;
            if (rc == SQLITE_OK) {
                std::memcpy(p->partialCipher, p->buf + size_t(i) * kDbPageSize, kDbPageSize);
                std::memcpy(p->partialCipher + kDbPageSize, p->pending + size_t(order[i]) * kDbPageSize, kDbPageSize);
            } else {
                // After a failed write the file may hold a part of the page, so the cached copy is
                // given up.
                p->partialOff = -1;
            }
        }
    }
    return rc;
}

// The file's own pending pages, or its database's for a journal.
int FlushBefore(ShimFile* p) {
    // Passing down the database's pages before a journal call keeps the two files in the order in
    // which SQLite wrote them; a rollback depends on that order.
    if (p->kind == DbFileKind::MainJournal) return p->main ? FlushPending(p->main) : SQLITE_OK;
    return FlushPending(p);
}

// ---- io methods ----

int ShimClose(sqlite3_file* f) {
    ShimFile* p = Shim(f);
    // The pending pages need the real file still open, so they go down before xClose. The real
    // file is closed and the memory freed even when that fails, and the flush error is returned
    // ahead of the one from xClose.
    int flushed = FlushBefore(p);
    int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
    std::free(p->buf);
    std::free(p->partialCipher);
    std::free(p->pending);
    std::free(p->known);
    p->known = nullptr;
    p->knownCount = 0;
    p->buf = nullptr;
    p->cap = 0;
    p->partialCipher = nullptr;
    p->pending = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

// Reads of a keyed database: whole pages decipher in place; a read of part of
// a page (the header probe at offset 0, the change counter at 24) reads and
// deciphers the whole pages around it.
int ReadDbPages(ShimFile* p, void* out, int amt, int64_t off, const uint32_t* key) {
    const int64_t phys = off + kDbFileHeadSize;
    if (off % kDbPageSize == 0 && amt % kDbPageSize == 0) {
        int rc = p->real->pMethods->xRead(p->real, out, amt, phys);
        if (rc == SQLITE_OK && amt == kDbPageSize) {
            // Deciphering happens in place, so the enciphered bytes are copied first; Remember
            // needs both.
            uint8_t cipher[kDbPageSize];
            std::memcpy(cipher, out, kDbPageSize);
            DbXxteaDecrypt(static_cast<uint8_t*>(out), kWordsPerPage, key);
            Remember(p, static_cast<uint8_t*>(out), cipher);
        } else if (rc == SQLITE_OK) {
            DecryptPages(static_cast<uint8_t*>(out), size_t(amt), key);
        } else if (rc == SQLITE_IOERR_SHORT_READ) {
            // At the end of the file the real xRead has filled the rest with zeros, as SQLite
            // expects; deciphering those would turn them into noise.
            DecryptPages(static_cast<uint8_t*>(out), size_t(Available(p, phys, amt)), key);
        }
        return rc;
    }
    // Widens the range to whole pages: 16 bytes at offset 24 give first 0 and last (24 + 16 +
    // 1023) / 1024 * 1024 = 1024, and the answer is copied from 24 bytes into the page.
    const int64_t first = off / kDbPageSize * kDbPageSize;
    const int64_t last = (off + amt + kDbPageSize - 1) / kDbPageSize * kDbPageSize;
    const int64_t span = last - first;
    if (!Reserve(p, size_t(span))) return SQLITE_IOERR_NOMEM;
    int rc = p->real->pMethods->xRead(p->real, p->buf, int(span), first + kDbFileHeadSize);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    const int64_t avail = rc == SQLITE_OK ? span : Available(p, first + kDbFileHeadSize, span);
    if (span == kDbPageSize && avail == span) {
        if (!p->partialCipher) {
            p->partialCipher = static_cast<uint8_t*>(std::malloc(2 * kDbPageSize));
            p->partialOff = -1;
        }
        if (p->partialCipher) {
            uint8_t* plain = p->partialCipher + kDbPageSize;
            // The page was read from the file in any case, and the cache saves the deciphering
            // alone. Comparing the enciphered bytes notices a change made by another connection.
            if (p->partialOff != first || std::memcmp(p->partialCipher, p->buf, kDbPageSize) != 0) {
                std::memcpy(p->partialCipher, p->buf, kDbPageSize);
                DbXxteaDecrypt(p->buf, kWordsPerPage, key);
                std::memcpy(plain, p->buf, kDbPageSize);
                p->partialOff = first;
            }
            std::memcpy(out, plain + (off - first), size_t(amt));
            return SQLITE_OK;
        }
    }
    DecryptPages(p->buf, size_t(avail), key);
    std::memcpy(out, p->buf + (off - first), size_t(amt));
    // A range that ends past the file must still report a short read; a file with a bare header
    // answers the probe at offset 0 with zeros and this code.
    return off + amt - first > avail ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int ShimRead(sqlite3_file* f, void* out, int amt, sqlite3_int64 off) {
    ShimFile* p = Shim(f);
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    // Smaller reads do not count, because SQLite probes the file header when it opens the
    // database, before a key can be set.
    if (amt >= kDbPageSize) p->pageIo = true;
    const uint32_t* key = CipherKey(p);
    if (key && p->kind == DbFileKind::MainDb) return ReadDbPages(p, out, amt, off, key);
    int rc = p->real->pMethods->xRead(p->real, out, amt, off + kDbFileHeadSize);
    // With 1024-byte pages and a journal header of 512 bytes, the first record starts at 512 and
    // its image at 516; the next record starts at 512 + 1032 = 1544 and its image at 1548. Both
    // leave 4 when divided by 8. The page number and the checksum around the image stay plain.
    if (key && rc == SQLITE_OK && IsJournalImage(off, amt)) DecryptPages(static_cast<uint8_t*>(out), size_t(amt), key);
    return rc;
}

// Page writes of a keyed database stop in the batch, so SQLITE_OK may come before the bytes reach
// the file, and their error from a later call. Other writes first empty the batch and then go
// straight down.
int ShimWrite(sqlite3_file* f, const void* data, int amt, sqlite3_int64 off) {
    ShimFile* p = Shim(f);
    p->pageIo = true;
    // The hook runs before the batch and the file are touched, so an error from it leaves both as
    // they were.
    if (DbVfsWriteHook hook = g_hook.load()) {
        int rc = hook(DbVfsWrite{p->kind, off, amt}, g_hookCtx.load());
        if (rc != SQLITE_OK) return rc;
    }
    const uint32_t* key = CipherKey(p);
    if (key && p->kind == DbFileKind::MainDb && amt == kDbPageSize && off % kDbPageSize == 0) {
        if (!p->pending) {
            p->pending = static_cast<uint8_t*>(std::malloc(size_t(kBatchPages) * kDbPageSize));
            if (!p->pending) return SQLITE_IOERR_NOMEM;
        }
        // A page written twice within a batch takes its old slot, so the offsets in the batch are
        // unique and the sort in FlushPending needs no rule for equal ones.
        int slot = 0;
        while (slot < p->pendingCount && p->pendingOff[slot] != off) ++slot;
        std::memcpy(p->pending + size_t(slot) * kDbPageSize, data, kDbPageSize);
        p->pendingOff[slot] = off;
        if (slot == p->pendingCount) ++p->pendingCount;
        return p->pendingCount == kBatchPages ? FlushPending(p) : SQLITE_OK;
    }
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    const void* src = data;
    if (key) {
        bool pages = p->kind == DbFileKind::MainDb ? (off % kDbPageSize == 0 && amt % kDbPageSize == 0)
                                                   : IsJournalImage(off, amt);
        // A part of a page cannot be enciphered alone, since the cipher chains the whole page.
        if (p->kind == DbFileKind::MainDb && !pages) {
            IMLog(1, kLog, "refused a write of %d bytes at %lld: not whole pages", amt, (long long)off);
            return SQLITE_IOERR_WRITE;
        }
        if (pages && amt > 0) {
            if (!Reserve(p, size_t(amt))) return SQLITE_IOERR_NOMEM;
            // The data belongs to SQLite and must not change, so the cipher works on a copy.
            std::memcpy(p->buf, data, size_t(amt));
            if (p->kind == DbFileKind::MainJournal && amt == kDbPageSize && p->main && p->main->known) {
                // The original of a page: most often just written or read.
                if (const uint8_t* c = KnownCipher(p->main, p->buf)) {
                    std::memcpy(p->buf, c, kDbPageSize);
                } else {
                    EncryptPages(p->buf, size_t(amt), key);
                }
            } else {
                EncryptPages(p->buf, size_t(amt), key);
            }
            src = p->buf;
        }
    }
    return p->real->pMethods->xWrite(p->real, src, amt, off + kDbFileHeadSize);
}

int ShimTruncate(sqlite3_file* f, sqlite3_int64 size) {
    ShimFile* p = Shim(f);
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    return p->real->pMethods->xTruncate(p->real, size + kDbFileHeadSize);
}

int ShimSync(sqlite3_file* f, int flags) {
    ShimFile* p = Shim(f);
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    if (p->kind == DbFileKind::MainDb) g_dbSyncs.fetch_add(1, std::memory_order_relaxed);
    return p->real->pMethods->xSync(p->real, flags);
}

// A file of at most 128 bytes (the header alone, or a cut-off header) is empty.
int ShimFileSize(sqlite3_file* f, sqlite3_int64* size) {
    ShimFile* p = Shim(f);
    // The size must include pages that are still waiting, as SQLite derives its page count from
    // it.
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    sqlite3_int64 phys = 0;
    int rc = p->real->pMethods->xFileSize(p->real, &phys);
    if (rc != SQLITE_OK) return rc;
    *size = phys > kDbFileHeadSize ? phys - kDbFileHeadSize : 0;
    return SQLITE_OK;
}

int ShimLock(sqlite3_file* f, int lock) {
    ShimFile* p = Shim(f);
    return p->real->pMethods->xLock(p->real, lock);
}

// Other connections see the pages once the lock is given up.
int ShimUnlock(sqlite3_file* f, int lock) {
    ShimFile* p = Shim(f);
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    return p->real->pMethods->xUnlock(p->real, lock);
}

int ShimCheckReservedLock(sqlite3_file* f, int* out) {
    ShimFile* p = Shim(f);
    return p->real->pMethods->xCheckReservedLock(p->real, out);
}

int SetKeyDigest(ShimFile* p, const uint8_t* digest) {
    if (p->kind != DbFileKind::MainDb) return SQLITE_MISUSE;
    // Pages that already passed under the old key, or under none, would not match the new one; the
    // remembered and cached copies rely on this as well.
    if (p->pageIo) {
        IMLog(1, kLog, "key set after the first page was read or written");
        return SQLITE_MISUSE;
    }
    if (!digest) {
        p->keyed = false;
        return SQLITE_OK;
    }
    std::memcpy(p->digest, digest, 16);
    DbKeyWords(p->digest, p->key);
    p->keyed = true;
    return SQLITE_OK;
}

int ShimFileControl(sqlite3_file* f, int op, void* arg) {
    ShimFile* p = Shim(f);
    // SQLITE_FCNTL_SYNC comes at every commit (in place of xSync when syncing
    // is off) and its error fails the commit before the journal goes.
    if (int rc = FlushBefore(p); rc != SQLITE_OK) return rc;
    switch (op) {
        case kDbFcntlSetKey: {
            const auto* k = static_cast<const DbKeyArg*>(arg);
            if (!k) return SQLITE_MISUSE;
            if (k->pKey && k->nKey < 0) return SQLITE_ERROR;
            if (!k->pKey || k->nKey == 0) return SetKeyDigest(p, nullptr);
            uint8_t digest[16];
            MD5Digest(digest, k->pKey, uint32_t(k->nKey));
            return SetKeyDigest(p, digest);
        }
        case kDbFcntlGetKeyDigest:
            if (!arg) return SQLITE_MISUSE;
            if (p->kind != DbFileKind::MainDb || !p->keyed) return SQLITE_NOTFOUND;
            std::memcpy(static_cast<DbKeyDigest*>(arg)->digest, p->digest, 16);
            return SQLITE_OK;
        case kDbFcntlSetKeyDigest:
            if (!arg) return SQLITE_MISUSE;
            return SetKeyDigest(p, static_cast<DbKeyDigest*>(arg)->digest);
        case SQLITE_FCNTL_SIZE_HINT: {
            sqlite3_int64 hint = *static_cast<sqlite3_int64*>(arg) + kDbFileHeadSize;
            return p->real->pMethods->xFileControl(p->real, op, &hint);
        }
        case SQLITE_FCNTL_PRAGMA: {
            char** a = static_cast<char**>(arg);
            if (a[1] && a[2] && sqlite3_stricmp(a[1], "journal_mode") == 0 && sqlite3_stricmp(a[2], "wal") == 0) {
                a[0] = sqlite3_mprintf("write-ahead log refused");
                return SQLITE_ERROR;
            }
            return p->real->pMethods->xFileControl(p->real, op, arg);
        }
        case SQLITE_FCNTL_MMAP_SIZE:
            // Mapped pages would bypass the cipher.
            *static_cast<sqlite3_int64*>(arg) = 0;
            return SQLITE_OK;
        default:
            return p->real->pMethods->xFileControl(p->real, op, arg);
    }
}

int ShimSectorSize(sqlite3_file* f) {
    ShimFile* p = Shim(f);
    return p->real->pMethods->xSectorSize(p->real);
}

// The shift puts pages off the device's sector boundaries: no atomic writes.
int ShimDeviceCharacteristics(sqlite3_file* f) {
    ShimFile* p = Shim(f);
    int caps = p->real->pMethods->xDeviceCharacteristics(p->real);
    caps &= ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K |
              SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K |
              SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_BATCH_ATOMIC);
    return caps;
}

// Version 1: no shared memory (so no WAL) and no xFetch (so no mapped pages).
const sqlite3_io_methods g_methods = {
    1,
    ShimClose,
    ShimRead,
    ShimWrite,
    ShimTruncate,
    ShimSync,
    ShimFileSize,
    ShimLock,
    ShimUnlock,
    ShimCheckReservedLock,
    ShimFileControl,
    ShimSectorSize,
    ShimDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---- vfs methods ----

int VfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    ShimFile* p = Shim(f);
    std::memset(p, 0, sizeof(ShimFile));
    // SQLite allocated szOsFile bytes, the shim's size plus the real VFS's own; the real file
    // object lives in the second part.
    p->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kShimSize);
    if (flags & SQLITE_OPEN_WAL) {
        IMLog(1, kLog, "write-ahead log refused");
        return SQLITE_CANTOPEN;
    }
    if (flags & SQLITE_OPEN_MAIN_DB) {
        p->kind = DbFileKind::MainDb;
    } else if (flags & SQLITE_OPEN_MAIN_JOURNAL) {
        p->kind = DbFileKind::MainJournal;
        if (name) {
            // SQLite finds the database file from the journal's name. The comparison makes sure
            // that it is a ShimFile before it is cast to one.
            sqlite3_file* db = sqlite3_database_file_object(name);
            if (db && db->pMethods == &g_methods) p->main = Shim(db);
        }
    } else {
        p->kind = DbFileKind::Other;
    }
    int rc = g_real->xOpen(g_real, name, p->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    // Set last: SQLite calls xClose after a failed open when pMethods is not null, and the zeroed
    // pointer prevents that here.
    p->base.pMethods = &g_methods;
    return SQLITE_OK;
}

// These wrappers pass g_real instead of their own argument, because the real VFS expects to find
// its own data in it.
int VfsDelete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int VfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int VfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* VfsDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void VfsDlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*VfsDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void VfsDlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int VfsRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int VfsSleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int VfsCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int VfsGetLastError(sqlite3_vfs*, int n, char* msg) { return g_real->xGetLastError(g_real, n, msg); }
int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }
int VfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr fn) {
    return g_real->xSetSystemCall(g_real, name, fn);
}
sqlite3_syscall_ptr VfsGetSystemCall(sqlite3_vfs*, const char* name) { return g_real->xGetSystemCall(g_real, name); }
const char* VfsNextSystemCall(sqlite3_vfs*, const char* name) { return g_real->xNextSystemCall(g_real, name); }

void RegisterOnce() {
    if (sqlite3_initialize() != SQLITE_OK) return;
    g_real = sqlite3_vfs_find("unix");
    if (!g_real) g_real = sqlite3_vfs_find(nullptr);
    if (!g_real) return;
    std::memset(&g_vfs, 0, sizeof g_vfs);
    // SQLite reads the later slots according to this number, so it must not promise more than the
    // real VFS has to forward to.
    g_vfs.iVersion = g_real->iVersion < 3 ? g_real->iVersion : 3;
    g_vfs.szOsFile = int(kShimSize) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = kDbVfsName;
    g_vfs.xOpen = VfsOpen;
    g_vfs.xDelete = VfsDelete;
    g_vfs.xAccess = VfsAccess;
    g_vfs.xFullPathname = VfsFullPathname;
    g_vfs.xDlOpen = VfsDlOpen;
    g_vfs.xDlError = VfsDlError;
    g_vfs.xDlSym = VfsDlSym;
    g_vfs.xDlClose = VfsDlClose;
    g_vfs.xRandomness = VfsRandomness;
    g_vfs.xSleep = VfsSleep;
    g_vfs.xCurrentTime = VfsCurrentTime;
    g_vfs.xGetLastError = VfsGetLastError;
    if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    if (g_vfs.iVersion >= 3) {
        g_vfs.xSetSystemCall = VfsSetSystemCall;
        g_vfs.xGetSystemCall = VfsGetSystemCall;
        g_vfs.xNextSystemCall = VfsNextSystemCall;
    }
    // The 1 makes this the default VFS: connections opened later in the process without naming a
    // VFS go through it too.
    g_registerRc = sqlite3_vfs_register(&g_vfs, 1);
    if (g_registerRc != SQLITE_OK) IMLog(1, kLog, "vfs register failed [%d]", g_registerRc);
}

}  // namespace

int DbVfsRegister() {
    std::call_once(g_once, RegisterOnce);
    return g_registerRc;
}

// SQLite usually sets *db even when sqlite3_open_v2 fails, and the caller must then still close
// that handle; it is null when registration failed.
int DbOpen(const char* utf8_path, sqlite3** db) {
    if (!db) return SQLITE_MISUSE;
    *db = nullptr;
    int rc = DbVfsRegister();
    if (rc != SQLITE_OK) return rc;
    return sqlite3_open_v2(utf8_path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kDbVfsName);
}

int DbApplyPragmas(sqlite3* db) {
    if (!db) return SQLITE_MISUSE;
    // SQLite applies page_size directly to a database that has no pages yet, so this has to run
    // before the first table is made. The shim works in pages of the same size.
    return sqlite3_exec(db, "PRAGMA temp_store=MEMORY;PRAGMA page_size=1024;", nullptr, nullptr, nullptr);
}

const char* DbErrorText(sqlite3* db) {
    if (!db) return "out of memory";
    // Stock SQLite words this one shorter.
    if ((sqlite3_extended_errcode(db) & 0xFF) == SQLITE_NOTADB) return "file is encrypted or is not a database";
    return sqlite3_errmsg(db);
}

// Uses z, y, sum, key, p and e from the place where it is expanded, and works on single words as
// well as on Lanes.
#define DB_XXTEA_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))

void DbXxteaEncrypt(uint8_t* data, uint32_t n, const uint32_t key[4]) {
    if (n < 2) return;
    uint32_t local[kWordsPerPage];
    uint32_t* v = n <= uint32_t(kWordsPerPage) ? local : static_cast<uint32_t*>(std::malloc(n * 4u));
    if (!v) return;
    for (uint32_t i = 0; i < n; ++i) v[i] = Load32(data + 4 * i);
    // A page of 256 words gets 6 + 52 / 256 = 6 rounds; 4 words would get 19.
    uint32_t rounds = 6 + 52 / n, sum = 0, z = v[n - 1], y;
    do {
        sum += kDelta;
        uint32_t e = (sum >> 2) & 3, p;
        for (p = 0; p < n - 1; ++p) {
            y = v[p + 1];
            z = v[p] += DB_XXTEA_MX;
        }
        y = v[0];
        z = v[n - 1] += DB_XXTEA_MX;
    } while (--rounds);
    for (uint32_t i = 0; i < n; ++i) Store32(data + 4 * i, v[i]);
    if (v != local) std::free(v);
}

void DbXxteaDecrypt(uint8_t* data, uint32_t n, const uint32_t key[4]) {
    if (n < 2) return;
    uint32_t local[kWordsPerPage];
    uint32_t* v = n <= uint32_t(kWordsPerPage) ? local : static_cast<uint32_t*>(std::malloc(n * 4u));
    if (!v) return;
    for (uint32_t i = 0; i < n; ++i) v[i] = Load32(data + 4 * i);
    // Undoes the rounds from the last to the first, so sum starts at its final value, 6 * kDelta
    // for a page, wrapping at 32 bits.
    uint32_t rounds = 6 + 52 / n, sum = rounds * kDelta, y = v[0], z;
    do {
        uint32_t e = (sum >> 2) & 3, p;
        for (p = n - 1; p > 0; --p) {
            z = v[p - 1];
            y = v[p] -= DB_XXTEA_MX;
        }
        z = v[n - 1];
        y = v[0] -= DB_XXTEA_MX;
        sum -= kDelta;
    } while (--rounds);
    for (uint32_t i = 0; i < n; ++i) Store32(data + 4 * i, v[i]);
    if (v != local) std::free(v);
}

namespace {

// Eight pages side by side, one page in each lane: the same steps as
// DbXxteaEncrypt on 256 words.
typedef uint32_t Lanes __attribute__((vector_size(4 * kBatchPages)));

// Here v[i][j] is word i of page j. The values of sum and e depend on the round alone, so one of
// each serves the eight lanes. Forced inline so that the wrappers below get it compiled for their
// own instruction set.
inline __attribute__((always_inline)) void EncryptLanes(uint8_t* const* pages, const uint32_t key[4]) {
    constexpr uint32_t n = kWordsPerPage;
    Lanes v[n];
    for (uint32_t i = 0; i < n; ++i)
        for (int j = 0; j < kBatchPages; ++j) v[i][j] = Load32(pages[j] + 4 * i);
    uint32_t rounds = 6 + 52 / n, sum = 0;
    Lanes z = v[n - 1], y;
    do {
        sum += kDelta;
        const uint32_t e = (sum >> 2) & 3;
        uint32_t p;
        for (p = 0; p < n - 1; ++p) {
            y = v[p + 1];
            z = v[p] += DB_XXTEA_MX;
        }
        y = v[0];
        z = v[n - 1] += DB_XXTEA_MX;
    } while (--rounds);
    for (uint32_t i = 0; i < n; ++i)
        for (int j = 0; j < kBatchPages; ++j) Store32(pages[j] + 4 * i, v[i][j]);
}

__attribute__((target("avx2"))) void EncryptLanesAvx2(uint8_t* const* pages, const uint32_t key[4]) {
    EncryptLanes(pages, key);
}

void EncryptLanesBase(uint8_t* const* pages, const uint32_t key[4]) { EncryptLanes(pages, key); }

}  // namespace

#undef DB_XXTEA_MX

// Takes 11 pages as 8 and then 3 with 5 lanes on the spare, and 9 pages as 8 and then 1 through
// DbXxteaEncrypt. The result must equal enciphering page by page, since DbXxteaDecrypt reads the
// pages back singly.
void DbXxteaEncryptPages(uint8_t* pages, int count, const uint32_t key[4]) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    uint8_t spare[kDbPageSize];
    while (count > 1) {
        // Lanes without a page of their own work on a spare copy.
        uint8_t* lanes[kBatchPages];
        const int now = count < kBatchPages ? count : kBatchPages;
        for (int j = 0; j < kBatchPages; ++j) lanes[j] = j < now ? pages + size_t(j) * kDbPageSize : spare;
        // Filled so that the cipher does not read uninitialized memory; what the lanes store there
        // is dropped.
        if (now < kBatchPages) std::memcpy(spare, pages, kDbPageSize);
        if (avx2) {
            EncryptLanesAvx2(lanes, key);
        } else {
            EncryptLanesBase(lanes, key);
        }
        pages += size_t(now) * kDbPageSize;
        count -= now;
    }
    if (count == 1) DbXxteaEncrypt(pages, kWordsPerPage, key);
}

void DbKeyWords(const uint8_t digest[16], uint32_t out[4]) {
    // Words are little-endian: the bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 4; ++i) out[i] = Load32(digest + 4 * i);
}

int sqlite3CodecAttach(sqlite3* db, int i, const void* key, int n) {
    if (!db) return SQLITE_MISUSE;
    const char* name = sqlite3_db_name(db, i);
    if (!name) return SQLITE_ERROR;
    if (key && n != 0) {
        if (n < 0) return SQLITE_ERROR;
        DbKeyArg arg{key, n};
        return sqlite3_file_control(db, name, kDbFcntlSetKey, &arg);
    }
    // Without a key the main database stays as it is, and an attached one takes over the digest of
    // main. A main without a key answers SQLITE_NOTFOUND, and the attached one is then left as it
    // is.
    if (i == 0) return SQLITE_OK;
    DbKeyDigest digest;
    if (sqlite3_file_control(db, "main", kDbFcntlGetKeyDigest, &digest) != SQLITE_OK) return SQLITE_OK;
    return sqlite3_file_control(db, name, kDbFcntlSetKeyDigest, &digest);
}

int sqlite3_key(sqlite3* db, const void* key, int n) { return sqlite3CodecAttach(db, 0, key, n); }

void DbVfsSetWriteHook(DbVfsWriteHook hook, void* ctx) {
    // Stored before the hook, so a write that sees the new hook also finds its context.
    g_hookCtx.store(ctx);
    g_hook.store(hook);
}

uint64_t DbVfsSyncCount() { return g_dbSyncs.load(std::memory_order_relaxed); }
