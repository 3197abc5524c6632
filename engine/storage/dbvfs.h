#pragma once
// The storage layer under SQLite: a VFS over the default unix VFS that moves
// every file by the 128-byte engine header and enciphers the pages of keyed
// databases (XXTEA, keyed with the MD5 of the key text), their rollback
// journal page images included. Consecutive page writes of a keyed database
// are held and enciphered together; any other call on the file or its
// journal (a read, the commit's sync, an unlock) writes them first.
#include <sqlite3.h>

#include <cstdint>

// Bytes at the start of every file that SQLite never sees.
constexpr int64_t kDbFileHeadSize = 128;
// Page size of every engine database and the unit the cipher works on.
constexpr int kDbPageSize = 1024;
// Name under which the shim is registered (as the process default).
constexpr const char* kDbVfsName = "camvale";

// File-control opcodes of the shim (through sqlite3_file_control on "main" or
// an attached database name).
// Sets the key: pArg is a DbKeyArg. A null key or length 0 leaves the file plain.
constexpr int kDbFcntlSetKey = 0x43560001;
// Copies the 16-byte key digest out: pArg is a DbKeyDigest; SQLITE_NOTFOUND without a key.
constexpr int kDbFcntlGetKeyDigest = 0x43560002;
// Sets the 16-byte key digest directly: pArg is a DbKeyDigest.
constexpr int kDbFcntlSetKeyDigest = 0x43560003;

struct DbKeyArg {
    const void* pKey;
    int nKey;
};

struct DbKeyDigest {
    uint8_t digest[16];
};

// Registers the shim once as the process default VFS; later calls do nothing.
// Returns SQLITE_OK when it is registered.
int DbVfsRegister();

// Opens a connection through the shim (UTF-8 path, read-write, created when missing).
int DbOpen(const char* utf8_path, sqlite3** db);

// Pragmas every engine connection runs right after its key and before any
// other statement: temporary data in memory only, 1024-byte pages for a new file.
int DbApplyPragmas(sqlite3* db);

// The connection's last error text; a page that does not read as a database
// gives "file is encrypted or is not a database".
const char* DbErrorText(sqlite3* db);

// XXTEA over n 32-bit little-endian words (n >= 2) with a key of four words.
void DbXxteaEncrypt(uint8_t* data, uint32_t n, const uint32_t key[4]);
void DbXxteaDecrypt(uint8_t* data, uint32_t n, const uint32_t key[4]);
// DbXxteaEncrypt over count whole pages (kDbPageSize bytes each, one after
// another), several at a time.
void DbXxteaEncryptPages(uint8_t* pages, int count, const uint32_t key[4]);
// The cipher key of a key text: its MD5 digest read as four little-endian words.
void DbKeyWords(const uint8_t digest[16], uint32_t out[4]);

// Keys the main database of a connection (index 0).
int sqlite3_key(sqlite3* db, const void* key, int n);
// Keys database index i. Without a key an attached database (i > 0) takes the
// main database's digest, when it has one.
int sqlite3CodecAttach(sqlite3* db, int i, const void* key, int n);

// Test seam: called for every write SQLite makes, before the shim takes it (a
// keyed database's pages may reach the file a few calls later). A result
// other than SQLITE_OK is returned to SQLite instead of writing.
enum class DbFileKind { MainDb, MainJournal, Other };
struct DbVfsWrite {
    DbFileKind kind;
    int64_t offset;  // as SQLite sees it (before the shift)
    int amount;
};
using DbVfsWriteHook = int (*)(const DbVfsWrite& w, void* ctx);
void DbVfsSetWriteHook(DbVfsWriteHook hook, void* ctx);

// Syncs of database files (not journals) since the process started: one for
// every commit that wrote.
uint64_t DbVfsSyncCount();
