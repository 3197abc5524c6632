/*
 * Copies the rows that still read from a damaged, enciphered SQLite file into an open database,
 * decoding the b-tree format by hand. DbSalvageFile walks the schema table from page 1 into a
 * list, then makes or finds the tables in the new file and walks them from their roots. A
 * TableWalk gets plain pages from PageReader, joins a row's payload from its overflow pages,
 * splits it with DecodeRecord and hands the values to a sink. What does not read becomes a text in
 * the report and the walk goes on, while a refused row ends the run.
 */
#include "engine/storage/dbsalvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/storage/dbvfs.h"

namespace {

// B-tree page types of a rowid table.
constexpr uint8_t kInteriorTable = 0x05;
constexpr uint8_t kLeafTable = 0x0D;
// SQLite's file header at the start of page 1.
constexpr int kFileHeaderSize = 100;
// Offset of the text encoding in that header (1 UTF-8, 2 UTF-16le, 3 UTF-16be).
constexpr int kEncodingOffset = 56;
constexpr int kReservedOffset = 20;
// The deepest b-tree the walk follows (SQLite's own limit is 20).
constexpr int kMaxDepth = 20;

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A varint at p, at most end - p bytes; its length, 0 when it runs past end.
int ReadVarint(const uint8_t* p, const uint8_t* end, uint64_t& v) {
    v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end) return 0;
        // The ninth byte gives all of its eight bits, which makes 8 * 7 + 8 = 64 bits; the earlier
        // ones give seven, with the top bit saying that more follow. The bytes 81 00 read as 1 <<
        // 7 | 0 = 128, length 2.
        if (i == 8) {
            v = (v << 8) | p[i];
            return 9;
        }
        v = (v << 7) | (p[i] & 0x7F);
        if (!(p[i] & 0x80)) return i + 1;
    }
    return 0;
}

std::string Quote(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

// One value of a record; texts and blobs point into the record's payload.
struct Value {
    int type = SQLITE_NULL;
    int64_t i = 0;
    double f = 0;
    const uint8_t* p = nullptr;
    int n = 0;
};

// The values of a record, false when its header or sizes do not add up.
bool DecodeRecord(const std::vector<uint8_t>& payload, std::vector<Value>& out) {
    // A record is a header (its own size, then a type number per column) followed by the values
    // without gaps. The payload 03 01 11 05 68 69 has a header of 3 bytes: type 1 takes the byte
    // 05 as the integer 5, and type 0x11 = 17 is a text of (17 - 12) / 2 = 2 bytes, "hi".
    out.clear();
    const uint8_t* base = payload.data();
    const uint8_t* end = base + payload.size();
    uint64_t headerSize = 0;
    int n = ReadVarint(base, end, headerSize);
    if (!n || headerSize < uint64_t(n) || headerSize > payload.size()) return false;
    const uint8_t* h = base + n;
    const uint8_t* hend = base + headerSize;
    const uint8_t* body = hend;
    while (h < hend) {
        uint64_t t = 0;
        const int len = ReadVarint(h, hend, t);
        if (!len) return false;
        h += len;
        Value v;
        uint64_t size = 0;
        switch (t) {
            case 0: break;
            case 1: case 2: case 3: case 4: case 5: case 6: {
                static const int kSizes[] = {0, 1, 2, 3, 4, 6, 8};
                size = uint64_t(kSizes[t]);
                if (body + size > end) return false;
                // Starting from all ones when the top bit is set extends the sign: the single byte
                // FE becomes -2.
                uint64_t u = (body[0] & 0x80) ? ~uint64_t(0) : 0;  // sign
                for (uint64_t k = 0; k < size; ++k) u = (u << 8) | body[k];
                v.type = SQLITE_INTEGER;
                v.i = int64_t(u);
                break;
            }
            case 7: {
                size = 8;
                if (body + size > end) return false;
                uint64_t u = 0;
                for (int k = 0; k < 8; ++k) u = (u << 8) | body[k];
                v.type = SQLITE_FLOAT;
                std::memcpy(&v.f, &u, sizeof v.f);
                break;
            }
            case 8: case 9:
                v.type = SQLITE_INTEGER;
                v.i = int64_t(t - 8);
                break;
            case 10: case 11: return false;
            default:
                size = (t - 12) / 2;
                if (size > payload.size()) return false;
                v.type = t % 2 ? SQLITE_TEXT : SQLITE_BLOB;
                v.p = body;
                v.n = int(size);
                break;
        }
        if (size > uint64_t(end - body)) return false;
        body += size;
        out.push_back(v);
    }
    // Both parts must end exactly where the sizes say; leftover bytes mean that the type numbers
    // do not belong to this body.
    return h == hend && body == end;
}

// The damaged file, read page by page.
class PageReader {
public:
    PageReader(int fd, int64_t pages, const uint8_t digest[16]) : fd_(fd), pages_(pages) {
        DbKeyWords(digest, key_);
    }
    int64_t pages() const { return pages_; }
    bool Read(uint32_t pgno, std::vector<uint8_t>& out) const {
        // Page numbers start at 1. With the 128-byte header and 1024-byte pages, page 3 lies at
        // 128 + 2 * 1024 = 2176.
        if (pgno < 1 || int64_t(pgno) > pages_) return false;
        out.resize(kDbPageSize);
        const off_t at = off_t(kDbFileHeadSize + int64_t(pgno - 1) * kDbPageSize);
        if (::pread(fd_, out.data(), kDbPageSize, at) != ssize_t(kDbPageSize)) return false;
        DbXxteaDecrypt(out.data(), kDbPageSize / 4, key_);
        return true;
    }

private:
    int fd_;
    int64_t pages_;
    uint32_t key_[4];
};

// Walks one table's b-tree and hands every row that reads to a sink.
class TableWalk {
public:
    using Sink = bool (*)(void* ctx, int64_t rowid, const std::vector<Value>& values);

    TableWalk(const PageReader& reader, int usable, std::vector<bool>& seen, const std::string& table,
              DbSalvageReport& report)
        : reader_(reader), usable_(usable), seen_(seen), table_(table), report_(report) {}

    // False when the sink refused a row (the new file cannot take more).
    bool Walk(uint32_t root, Sink sink, void* ctx) {
        sink_ = sink;
        ctx_ = ctx;
        return Page(root, 0);
    }

private:
    void Unread(const std::string& what) { report_.unread.push_back(what + " of " + Quote(table_)); }

    // Returns true after damage as well, so that the siblings are still visited; false comes from
    // the sink alone and unwinds the recursion. Each level holds a page buffer of its own, because
    // the parent's cells are still needed when a child returns.
    bool Page(uint32_t pgno, int depth) {
        std::vector<uint8_t> page;
        // The bounds test must come before seen_[pgno], which has no entry beyond the last page. A
        // page seen earlier is refused too: damaged links could otherwise form a loop or bring the
        // same rows twice.
        if (depth > kMaxDepth || pgno < 1 || int64_t(pgno) > reader_.pages() || seen_[pgno]) {
            Unread("a link to page " + std::to_string(pgno));
            return true;
        }
        seen_[pgno] = true;
        if (!reader_.Read(pgno, page)) {
            Unread("page " + std::to_string(pgno) + " (cannot be read from the file)");
            return true;
        }
        // On page 1 the b-tree header follows SQLite's file header, yet cell offsets count from
        // the start of the page there too.
        const int hdr = pgno == 1 ? kFileHeaderSize : 0;
        const uint8_t type = page[hdr];
        const bool leaf = type == kLeafTable;
        if (!leaf && type != kInteriorTable) {
            Unread("page " + std::to_string(pgno) + " (not a table page)");
            return true;
        }
        const int cells = int(Be16(&page[hdr + 3]));
        const int ptrs = hdr + (leaf ? 8 : 12);
        if (ptrs + 2 * cells > usable_) {
            Unread("page " + std::to_string(pgno) + " (its cells do not fit it)");
            return true;
        }
        for (int k = 0; k < cells; ++k) {
            const int off = int(Be16(&page[ptrs + 2 * k]));
            // A sound cell lies between the end of the pointer array and the usable end. With 10
            // cells on a leaf the array ends at 8 + 20 = 28, so an offset of 20 is damage.
            if (off < ptrs + 2 * cells || off >= usable_) {
                Unread("cell " + std::to_string(k) + " of page " + std::to_string(pgno) + " (out of the page)");
                continue;
            }
            if (leaf) {
                if (!Row(page, pgno, off)) return false;
                continue;
            }
            if (off + 4 > usable_) {
                Unread("cell " + std::to_string(k) + " of page " + std::to_string(pgno) + " (out of the page)");
                continue;
            }
            if (!Page(Be32(&page[off]), depth + 1)) return false;
        }
        if (!leaf && !Page(Be32(&page[hdr + 8]), depth + 1)) return false;
        return true;
    }

    // One cell of a leaf page.
    bool Row(const std::vector<uint8_t>& page, uint32_t pgno, int off) {
        const uint8_t* end = page.data() + usable_;
        const uint8_t* p = page.data() + off;
        uint64_t size = 0;
        uint64_t key = 0;
        int n = ReadVarint(p, end, size);
        int m = n ? ReadVarint(p + n, end, key) : 0;
        const std::string where = "page " + std::to_string(pgno);
        // No payload can be larger than the file, so this also bounds the memory and the time
        // spent on a damaged size.
        if (!n || !m || size > uint64_t(reader_.pages()) * kDbPageSize) {
            Unread("a row on " + where + " (its cell does not read)");
            return true;
        }
        p += n + m;
        const std::string row = "row " + std::to_string(int64_t(key));
        // How much of the payload lies on the page (SQLite's rule for table leaves).
        const uint64_t maxLocal = uint64_t(usable_ - 35);
        // With 1024 usable bytes maxLocal is 989 and minLocal is 1012 * 32 / 255 - 23 = 103. A
        // payload of 2500 bytes keeps 103 + 2397 % 1020 = 460 bytes on the page, and the other
        // 2040 fill two overflow pages; one of 1000 bytes would come out at 1000, more than 989,
        // and so keeps 103.
        const uint64_t minLocal = uint64_t((usable_ - 12) * 32 / 255 - 23);
        uint64_t local = size;
        if (size > maxLocal) {
            local = minLocal + (size - minLocal) % uint64_t(usable_ - 4);
            if (local > maxLocal) local = minLocal;
        }
        if (p + local + (local < size ? 4 : 0) > end) {
            Unread(row + " on " + where + " (runs past the page)");
            return true;
        }
        std::vector<uint8_t> payload(p, p + local);
        if (local < size) {
            uint32_t next = Be32(p + local);
            std::vector<uint8_t> over;
            while (payload.size() < size) {
                // Page 1 cannot be an overflow page, hence the lower bound of 2; the seen map ends
                // a chain that loops.
                if (next < 2 || int64_t(next) > reader_.pages() || seen_[next] || !reader_.Read(next, over)) {
                    Unread(row + " on " + where + " (its overflow page " + std::to_string(next) + " does not read)");
                    return true;
                }
                seen_[next] = true;
                const size_t take = std::min<size_t>(size - payload.size(), size_t(usable_ - 4));
                payload.insert(payload.end(), over.begin() + 4, over.begin() + 4 + long(take));
                next = Be32(over.data());
            }
            // The last page of a chain links nowhere: anything else is damage
            // (SQLite itself never looks at that link).
            if (next != 0) {
                Unread(row + " on " + where + " (the end of its overflow chain does not read)");
                return true;
            }
        }
        if (!DecodeRecord(payload, values_)) {
            Unread(row + " on " + where + " (its record does not read)");
            return true;
        }
        // The values point into payload, which dies with this call: the sink must copy what it
        // keeps.
        return sink_(ctx_, int64_t(key), values_);
    }

    const PageReader& reader_;
    const int usable_;
    std::vector<bool>& seen_;
    const std::string& table_;
    DbSalvageReport& report_;
    Sink sink_ = nullptr;
    void* ctx_ = nullptr;
    std::vector<Value> values_;
};

struct SchemaEntry {
    std::string type, name, sql;
    uint32_t root = 0;
};

std::string TextOf(const Value& v) {
    return v.type == SQLITE_TEXT ? std::string(reinterpret_cast<const char*>(v.p), size_t(v.n)) : std::string();
}

bool SchemaRow(void* ctx, int64_t, const std::vector<Value>& v) {
    if (v.size() < 5) return true;
    SchemaEntry e{TextOf(v[0]), TextOf(v[1]), TextOf(v[4]), v[3].type == SQLITE_INTEGER ? uint32_t(v[3].i) : 0};
    static_cast<std::vector<SchemaEntry>*>(ctx)->push_back(e);
    return true;
}

bool Exists(sqlite3* db, const std::string& type, const std::string& name) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type=? AND name=?;", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

// Writes the rows of one table into the new file.
struct Inserter {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int columns = 0;
    int alias = -1;  // the column that is the rowid, or -1 (the rowid is then bound first)
    int encoding = SQLITE_UTF8;
    int64_t rows = 0;

    // Builds the INSERT from the column list of the table in the new file. A table t with id
    // INTEGER PRIMARY KEY and d gives INSERT OR REPLACE INTO `t`(`id`,`d`) VALUES(?,?); without
    // such a key the list starts with rowid. The caller finalizes st, also after false.
    bool Prepare(const std::string& table) {
        std::vector<std::string> names;
        sqlite3_stmt* q = nullptr;
        const std::string info = "PRAGMA table_info(" + Quote(table) + ");";
        int pkCount = 0;
        int pkColumn = -1;
        bool pkInteger = false;
        if (sqlite3_prepare_v2(db, info.c_str(), -1, &q, nullptr) == SQLITE_OK) {
            while (sqlite3_step(q) == SQLITE_ROW) {
                const char* name = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
                const char* type = reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
                if (sqlite3_column_int(q, 5) > 0) {
                    ++pkCount;
                    pkColumn = int(names.size());
                    pkInteger = type && strcasecmp(type, "INTEGER") == 0;
                }
                names.push_back(name ? name : "");
            }
        }
        sqlite3_finalize(q);
        if (names.empty()) return false;
        columns = int(names.size());
        // A single INTEGER PRIMARY KEY is another name for the rowid, and SQLite stores NULL for
        // it in the record; the value has to come from the cell's key.
        alias = pkCount == 1 && pkInteger ? pkColumn : -1;
        // OR REPLACE lets a carried row take the place of one that conflicts with it, instead of
        // stopping the run.
        std::string sql = "INSERT OR REPLACE INTO " + Quote(table) + "(";
        std::string marks;
        if (alias < 0) {
            sql += "rowid,";
            marks += "?,";
        }
        for (int i = 0; i < columns; ++i) {
            sql += Quote(names[size_t(i)]) + (i + 1 < columns ? "," : "");
            marks += i + 1 < columns ? "?," : "?";
        }
        sql += ") VALUES(" + marks + ");";
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    }

    static bool Sink(void* ctx, int64_t rowid, const std::vector<Value>& values) {
        return static_cast<Inserter*>(ctx)->Insert(rowid, values);
    }

    bool Insert(int64_t rowid, const std::vector<Value>& values) {
        sqlite3_reset(st);
        // Without this a column that is NULL or absent in this row would keep the value bound for
        // the previous one.
        sqlite3_clear_bindings(st);
        int param = 1;
        if (alias < 0) sqlite3_bind_int64(st, param++, rowid);
        for (int i = 0; i < columns; ++i, ++param) {
            if (i == alias) {
                sqlite3_bind_int64(st, param, rowid);
                continue;
            }
            if (size_t(i) >= values.size()) continue;  // a column added after the row was written
            const Value& v = values[size_t(i)];
            switch (v.type) {
                case SQLITE_INTEGER: sqlite3_bind_int64(st, param, v.i); break;
                case SQLITE_FLOAT: sqlite3_bind_double(st, param, v.f); break;
                case SQLITE_TEXT:
                    // The text is still in the old file's encoding; SQLite converts it when the
                    // new file uses another. SQLITE_TRANSIENT makes SQLite take a copy, since v.p
                    // points into the walker's payload.
                    sqlite3_bind_text64(st, param, reinterpret_cast<const char*>(v.p), sqlite3_uint64(v.n),
                                        SQLITE_TRANSIENT, uint8_t(encoding));
                    break;
                case SQLITE_BLOB: sqlite3_bind_blob(st, param, v.p, v.n, SQLITE_TRANSIENT); break;
                default: break;
            }
        }
        if (sqlite3_step(st) != SQLITE_DONE) return false;
        ++rows;
        return true;
    }
};

}  // namespace

bool DbSalvageFile(const std::string& path, const uint8_t digest[16], sqlite3* into, DbSalvageReport& report) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        report.unread.push_back("the file (it cannot be opened)");
        return false;
    }
    // The division drops a partial page at the end: a file of 128 + 2500 bytes counts 2 pages.
    const int64_t pages = (int64_t(st.st_size) - kDbFileHeadSize) / kDbPageSize;
    PageReader reader(fd, pages < 0 ? 0 : pages, digest);
    std::vector<uint8_t> first;
    if (!reader.Read(1, first)) {
        ::close(fd);
        report.unread.push_back("the file (it holds no page)");
        return false;
    }
    const int usable = kDbPageSize - first[kReservedOffset];
    const uint32_t encodingCode = Be32(&first[kEncodingOffset]);
    const int encoding = encodingCode == 2 ? SQLITE_UTF16LE : encodingCode == 3 ? SQLITE_UTF16BE : SQLITE_UTF8;
    // One map for the schema and the tables, so that a page belongs to the first tree that reaches
    // it; the extra entry is there because page numbers start at 1.
    std::vector<bool> seen(size_t(reader.pages() + 1), false);

    std::vector<SchemaEntry> schema;
    // The 16 bytes include the closing zero of the text. A page deciphered under a wrong key fails
    // here, before its noise is taken for a schema; 480 is the smallest usable size SQLite
    // accepts.
    if (std::memcmp(first.data(), "SQLite format 3", 16) != 0 || usable < 480) {
        report.unread.push_back("the schema (page 1 does not read)");
        ::close(fd);
        return false;
    }
    TableWalk(reader, usable, seen, "sqlite_master", report).Walk(1, SchemaRow, &schema);

    // The caller must not have a transaction open on into, because SQLite refuses a BEGIN inside
    // another one.
    bool ok = sqlite3_exec(into, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Rows are added to what the report already holds, so a rollback must go back to this count
    // and not to 0.
    const int64_t before = report.rows;
    for (const SchemaEntry& e : schema) {
        if (!ok) break;
        // Views and triggers have other types, virtual tables have root 0, and SQLite does not let
        // a CREATE TABLE make names that start with sqlite_.
        if (e.type != "table" || e.root == 0 || e.name.compare(0, 7, "sqlite_") == 0) continue;
        if (!Exists(into, "table", e.name) &&
            (e.sql.empty() || sqlite3_exec(into, e.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)) {
            report.unread.push_back("table " + Quote(e.name) + " (it cannot be made in the new file)");
            continue;
        }
        Inserter ins;
        ins.db = into;
        ins.encoding = encoding;
        if (!ins.Prepare(e.name)) {
            report.unread.push_back("table " + Quote(e.name) + " (the new file does not take its rows)");
            sqlite3_finalize(ins.st);
            continue;
        }
        ok = TableWalk(reader, usable, seen, e.name, report).Walk(e.root, Inserter::Sink, &ins);
        if (!ok) report.unread.push_back("rows of " + Quote(e.name) + " (the new file refused them)");
        report.rows += ins.rows;
        sqlite3_finalize(ins.st);
    }
    // Indexes come after the rows, so that a new one is built in one go over the filled table. An
    // empty sql marks an index that SQLite makes by itself for a UNIQUE or PRIMARY KEY clause of
    // the table.
    for (const SchemaEntry& e : schema) {
        if (!ok) break;
        if (e.type != "index" || e.sql.empty() || Exists(into, "index", e.name)) continue;
        if (sqlite3_exec(into, e.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            report.unread.push_back("index " + Quote(e.name) + " (it cannot be made in the new file)");
    }
    ::close(fd);
    if (ok) ok = sqlite3_exec(into, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        sqlite3_exec(into, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
        report.rows = before;
    }
    return ok;
}
