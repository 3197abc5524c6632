#pragma once
// Carrying the rows that still read out of a damaged database file into the
// new file made in its place. The old file is read page by page as the
// storage layer lays it out (after the 128-byte header, each page deciphered
// with the key digest), not through SQLite, so that one bad page costs only
// the rows on it: the schema and every table's b-tree are walked from their
// roots, a page that does not read as the page its parent points to is
// skipped with what hangs below it, and a row is skipped when its record or
// its overflow chain does not read. The file itself is only read.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

struct DbSalvageReport {
    int64_t rows = 0;                 // rows written into the new file
    std::vector<std::string> unread;  // what could not be read, one text each
};

// Writes every row of path that reads into the table of the same name in into
// (made from the old file's CREATE text when into lacks it; its indexes too),
// in one transaction. False when nothing could be carried: the file or its
// schema does not read, or into refused the rows (the transaction is rolled
// back then).
bool DbSalvageFile(const std::string& path, const uint8_t digest[16], sqlite3* into, DbSalvageReport& report);
