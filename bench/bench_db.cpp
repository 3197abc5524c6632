// Row inserts in transactions of 100 (20,000 to 1,000,000 rows), then 20,000
// point queries, on a database through the storage shim with a key and on
// plain SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "engine/storage/dbvfs.h"

namespace {

// Times the same insert-and-lookup load on a keyed database opened through the shim and on stock
// SQLite, and separately the page cipher. Each run of the load gets a new file from OpenFresh,
// fills it in Workload and reads it back by id; a negative time signals failure and makes the
// calling benchmark stop with an error. Databases live in a temporary folder that is removed when
// the benchmark function returns, early exits included.
constexpr int kBatch = 100;
constexpr int kQueries = 20000;
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

struct Folder {
    Folder() {
        char tmpl[] = "/tmp/camvale-bench-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

bool Run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Opens a fresh database; encrypted goes through the shim with a key over a
// file that starts with the 128-byte header.
sqlite3* OpenFresh(const std::string& path, bool encrypted, bool sync) {
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (encrypted) {
        if (FILE* fp = std::fopen(path.c_str(), "wb")) {
            char head[128] = {};
            std::fwrite(head, 1, sizeof head, fp);
            std::fclose(fp);
        }
        if (DbOpen(path.c_str(), &db) != SQLITE_OK || sqlite3_key(db, kKey, int(sizeof kKey - 1)) != SQLITE_OK ||
            DbApplyPragmas(db) != SQLITE_OK) {
            // SQLite can hand back a handle even when opening fails, so it is closed here too;
            // closing null does nothing.
            sqlite3_close(db);
            return nullptr;
        }
    } else {
        // Naming the "unix" VFS keeps this side on SQLite's own file layer, whatever the default
        // is. The page size must be set before the first table is created.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") != SQLITE_OK ||
            !Run(db, "PRAGMA temp_store=MEMORY;PRAGMA page_size=1024;")) {
            sqlite3_close(db);
            return nullptr;
        }
    }
    if (!sync) Run(db, "PRAGMA synchronous=OFF");
    // The result is not checked here: without the table, preparing the statements in Workload
    // fails.
    Run(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    return db;
}

// Seconds the workload took, or a negative value on failure.
double Workload(const std::string& path, bool encrypted, bool sync, int rows) {
    sqlite3* db = OpenFresh(path, encrypted, sync);
    if (!db) return -1;
    auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* sel = nullptr;
    bool ok = sqlite3_prepare_v2(db, "INSERT INTO t(id, name, data) VALUES(?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT name, data FROM t WHERE id=?", -1, &sel, nullptr) == SQLITE_OK;
    unsigned char blob[96];
    for (int i = 0; i < int(sizeof blob); ++i) blob[i] = static_cast<unsigned char>(i * 31);
    for (int b = 0; ok && b < rows / kBatch; ++b) {
        ok = Run(db, "BEGIN");
        for (int i = 0; ok && i < kBatch; ++i) {
            // Ids run from 1 to rows without gaps (b=1, i=0 gives 101), matching the range the
            // queries draw from.
            int id = b * kBatch + i + 1;
            std::string name = "user-" + std::to_string(id);
            sqlite3_bind_int(ins, 1, id);
            sqlite3_bind_text(ins, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(ins, 3, blob, sizeof blob, SQLITE_STATIC);
            ok = sqlite3_step(ins) == SQLITE_DONE;
            sqlite3_reset(ins);
        }
        ok = ok && Run(db, "COMMIT");
    }
    // The fixed seed gives both databases the same sequence of ids.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(1, rows);
    int64_t found = 0;
    for (int q = 0; ok && q < kQueries; ++q) {
        sqlite3_bind_int(sel, 1, pick(rng));
        if (sqlite3_step(sel) == SQLITE_ROW) found += sqlite3_column_bytes(sel, 1);
        sqlite3_reset(sel);
    }
    // Statements are finalized first, since sqlite3_close refuses while any remain; finalizing
    // null is harmless.
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(found);
    // A missing row adds nothing, so only 20,000 hits of 96 bytes each, 1,920,000 in all, count as
    // success.
    return ok && found == int64_t(kQueries) * int64_t(sizeof blob) ? secs : -1;
}

// Both workloads in one run, alternating; counters give each side and the ratio.
void BM_EncryptedVsPlain(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const int rows = int(state.range(1));
    Folder dir;
    double enc = 0, plain = 0;
    for (auto _ : state) {
        double p = Workload(dir.path + "/plain.db", false, sync, rows);
        double e = Workload(dir.path + "/enc.db", true, sync, rows);
        if (p < 0 || e < 0) {
            state.SkipWithError("workload failed");
            return;
        }
        plain += p;
        enc += e;
    }
    const double n = double(state.iterations());
    state.counters["plain_ms"] = plain / n * 1e3;
    state.counters["encrypted_ms"] = enc / n * 1e3;
    // Above 1 means the encrypted side was slower: 260 ms against 200 ms gives 1.3.
    state.counters["ratio"] = enc / plain;
}

// Only the sign of Workload's result is used; the reported time is the library's own and so
// includes opening the database.
void BM_Workload(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    Folder dir;
    for (auto _ : state) {
        if (Workload(dir.path + "/w.db", encrypted, true, 20000) < 0) {
            state.SkipWithError("workload failed");
            return;
        }
    }
}

// The cipher alone: one 1024-byte page enciphered and deciphered.
void BM_PageCipher(benchmark::State& state) {
    uint8_t page[1024];
    for (int i = 0; i < 1024; ++i) page[i] = uint8_t(i);
    const uint32_t key[4] = {1, 2, 3, 4};
    for (auto _ : state) {
        // The length is in 32-bit words: 256 of them make 1024 bytes. Deciphering restores the
        // page, so every iteration starts from the same bytes.
        DbXxteaEncrypt(page, 256, key);
        DbXxteaDecrypt(page, 256, key);
        benchmark::DoNotOptimize(page);
    }
    // Each iteration handles the page twice, hence 2048 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}

}  // namespace

BENCHMARK(BM_PageCipher);
BENCHMARK(BM_EncryptedVsPlain)
    ->ArgNames({"sync", "rows"})
    ->Args({1, 20000})
    ->Args({0, 20000})
    ->Args({0, 200000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_EncryptedVsPlain)->ArgNames({"sync", "rows"})->Args({0, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Workload)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
