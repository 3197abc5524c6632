/*
 * Keeps messages in two places: rows of the message table, and short per-contact lists of recent
 * packets in memory, guarded by m_lock. A new message first gets its id and row, then joins its
 * contact's list. History queries arrive as SQL with placeholders, which is rewritten, checked to
 * be one read-only query and run before its rows are turned back into packets or a count. Packets
 * are reference counted, and the recent lists hold references of their own.
 */
#include "engine/storage/msghistory.h"

#include <cctype>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/utilmsg.h"

// The order matters: the mapper pairs entries with parameters and result columns by position, so a
// "select *" must return the columns in this order.
const tagCOLUMN_INFO kMsgColumns[] = {
    DB_COLUMN("ID", kMapU64, tagMSG_RECORD, ID),
    DB_COLUMN("TIME", kMapU32, tagMSG_RECORD, TIME),
    DB_COLUMN("SUIN", kMapU64, tagMSG_RECORD, SUIN),
    DB_COLUMN("RUIN", kMapU64, tagMSG_RECORD, RUIN),
    DB_COLUMN("MTYPE", kMapU8, tagMSG_RECORD, MTYPE),
    DB_COLUMN("TEXT", kMapStrU16, tagMSG_RECORD, strText),
    DB_COLUMN("BUFMSG", kMapBuf, tagMSG_RECORD, bufMsg),
    DB_COLUMN_END(),
};

const tagCOLUMN_INFO kMsgCountColumns[] = {
    DB_COLUMN("TOTAL", kMapU32, tagMSG_COUNT, dwTotal),
    DB_COLUMN_END(),
};

// CorrectSQL compares against the literal "@time" to find date parameters, so renaming that entry
// means changing the comparison as well.
const tagMsgPlaceholder kMsgQueryPlaceholders[kMsgPlaceholderCount] = {
    {"@msgtable", "msg"}, {"@msgid", "ID"},     {"@text", "TEXT"},   {"@time", "TIME"},
    {"@senduin", "SUIN"}, {"@recvuin", "RUIN"}, {"@msgtype", "MTYPE"},
};

namespace {

constexpr const char* kLog = "InfoMsg";
// Must equal the number of entries in kMsgColumns before the end entry; a history query with fewer
// result columns is refused.
constexpr int kMsgColumnCount = 7;
constexpr size_t kDateTimeTextLen = 19;  // "2010-09-30 17:44:53"

// Lets contact queries walk an index instead of the whole table.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS `msg_suin_ruin` ON `msg`(`SUIN`,`RUIN`);";
constexpr const char* kSelectById = "select * from `msg` where `ID`=?;";
// The first pair matches what the contact sent to this account. The last test matches everything
// sent to the contact, whoever sent it, which also covers a group's messages, since their RUIN is
// the group.
constexpr const char* kDeleteContact = "DELETE FROM `msg` WHERE (`SUIN`=? AND `RUIN`=?) OR `RUIN`=?;";
constexpr const char* kDeleteId = "DELETE FROM `msg` WHERE `ID`=?;";
constexpr const char* kDeleteAll = "DELETE FROM `msg`;";

// Each reference taken here is given back with UnlockRelease.
void AddRef(ZRMSG::tagMsgPacket* p) { p->AddRefRdLock(); }

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Skips blanks and SQL comments.
const char* SkipBlank(const char* p) {
    // Blanks and comments can alternate, so the loop runs until neither is found. A line comment
    // stops at its newline, which the next round skips as a blank.
    for (;;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char* e = std::strstr(p + 2, "*/");
            // An unclosed block comment runs to the end of the text.
            p = e ? e + 2 : p + std::strlen(p);
        } else {
            return p;
        }
    }
}

// The word must be given in lower case, because only the text is lowered. The end of the text
// counts as a mismatch, so p[n] is read only after n matching characters.
bool StartsWithWord(const char* p, const char* word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(p[i])) != word[i]) return false;
    // Refuses a longer identifier: "selected" does not start with the word "select".
    return !IsIdentChar(p[n]);
}

// One statement that reads only (a SELECT), with at least minColumns result
// columns, and nothing but blanks and comments after it.
bool IsSingleReadOnlyQuery(sqlite3* db, const std::string& sql, int minColumns) {
    if (!db) return false;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // Text holding only blanks or comments prepares without error but yields no statement, so st
    // is tested too.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, &tail) != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return false;
    }
    const char* head = SkipBlank(sqlite3_sql(st));
    bool ok = sqlite3_stmt_readonly(st) && sqlite3_column_count(st) >= minColumns &&
              (StartsWithWord(head, "select") || StartsWithWord(head, "with"));
    sqlite3_finalize(st);
    // Stray semicolons after the query are let through: they prepare to no statement. A second
    // statement or text that does not compile ends the check with false, and so does a prepare
    // that makes no progress, which would otherwise loop forever.
    while (ok && tail && *SkipBlank(tail)) {
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        if (sqlite3_prepare_v2(db, tail, -1, &next, &rest) != SQLITE_OK || next || rest == tail) ok = false;
        sqlite3_finalize(next);
        tail = rest;
    }
    return ok;
}

// Leaves out ID and TIME. PickFreeId uses this to tell a message stored before from a different
// one that holds the same id.
bool SameMessage(const tagMSG_RECORD& a, const tagMSG_RECORD& b) {
    return a.SUIN == b.SUIN && a.RUIN == b.RUIN && a.MTYPE == b.MTYPE &&
           CompareStStrU16(a.strText, b.strText) == 0 && CompareStBuf(a.bufMsg, b.bufMsg) == 0;
}

// Does nothing while the message database is not open. The result is ignored because the index
// only affects speed.
void EnsureIndex(CDbAgent* agent, tagTABLE_INFO* h) {
    if (agent->GetConnection(kDbFileMsg)) agent->ExecOnTable(h, kCreateIndex);
}

}  // namespace

// Gives back the references handed out by QueryRecentMsg and QueryHistoryMsg; null entries are
// skipped.
void ReleaseMsgPacketList(MsgPacketList& list) {
    for (ZRMSG::tagMsgPacket* p : list)
        if (p) p->UnlockRelease();
    list.clear();
}

CInfoMsg::~CInfoMsg() { Free(); }

tagTABLE_INFO* CInfoMsg::GetTableHandle(CDbAgent* agent) {
    if (!agent) return nullptr;
    tagTABLE_INFO* h = agent->GetTableHandle(kDbFileMsg, kTableMsg);
    if (!h) {
        h = agent->CreateTableHandle(kMsgColumns, kTableMsg, kDbFileMsg, 0, nullptr);
        // A new msg.db gets the index in the transaction that makes the table.
        if (h) agent->AddCreateText(h, kCreateIndex);
        // The create text only serves a table still to be made; this call covers a table that
        // already exists.
        if (h) EnsureIndex(agent, h);
    }
    if (!h) IMLog(1, kLog, "GetTableHandel fail");
    return h;
}

// ---- recent messages ----

void CInfoMsg::ClearRecent(RecentList& list) {
    // Takes no lock itself; callers that work on m_recent hold m_lock.
    for (ZRMSG::tagMsgPacket* p : list) p->UnlockRelease();
    list.clear();
}

void CInfoMsg::TrimRecentMsg(RecentList& list, size_t keep) {
    // Oldest first; a list never grows past its length, so an add costs the
    // same however many messages came before it.
    while (list.size() > keep) {
        IMLog(4, kLog, "Remove Recent Msg [%llu]", static_cast<unsigned long long>(list.front()->GetMsgId()));
        list.front()->UnlockRelease();
        list.pop_front();
    }
}

bool CInfoMsg::QueryRecentMsg(uint64_t contact, MsgPacketList& out) {
    CAutoLock lock(&m_lock);
    auto found = m_recent.find(contact);
    if (found == m_recent.end()) return true;
    for (ZRMSG::tagMsgPacket* p : found->second) {
        // The caller gets its own reference, so the packet stays valid after it is trimmed from
        // the list. An unknown contact adds nothing and still counts as success.
        AddRef(p);
        out.push_back(p);
    }
    return true;
}

size_t CInfoMsg::RecentCount(uint64_t contact) {
    CAutoLock lock(&m_lock);
    auto found = m_recent.find(contact);
    return found == m_recent.end() ? 0 : found->second.size();
}

void CInfoMsg::Free() {
    IMLog(2, kLog, "Free...");
    CAutoLock lock(&m_lock);
    for (auto& [uin, list] : m_recent) ClearRecent(list);
    m_recent.clear();
}

bool CInfoMsg::Load(CDbAgent* agent) {
    IMLog(2, kLog, "Load begin,only call free");
    Free();
    // The account's msg.db has just been opened: make sure its index is there.
    if (agent && g_bMsgDbEnabled) {
        // GetTableHandle creates the index only when it makes a new handle, so a handle kept from
        // before needs this extra call.
        if (tagTABLE_INFO* h = GetTableHandle(agent)) EnsureIndex(agent, h);
    }
    IMLog(2, kLog, "Load Complete");
    return true;
}

// ---- adding ----

bool CInfoMsg::AddMsg(ZRMSG::tagMsgPacket* packet, CDbAgent* agent, const tag_group_info* group) {
    if (!packet) return false;
    const uint64_t own = agent ? agent->GetCurrentUin() : kNoAccountUin;
    uint64_t contact;
    bool stored;
    if (packet->dwKind == 0) {
        // The contact is the other side: with own = 5, a packet from 5 to 9 and one from 9 to 5
        // both go to the list of 9.
        contact = packet->uSenderUin == own ? packet->uReceiverUin : packet->uSenderUin;
        stored = true;
    } else if (packet->dwKind == 1) {
        contact = packet->uReceiverUin;
        // Without group info the message is stored; otherwise only a cSAVEM of 1 stores it.
        stored = !group || group->cSAVEM == 1;
    } else {
        IMLog(1, kLog, "Add Msg Unkown cMsgType[%d]", int(packet->dwKind));
        return false;
    }
    // The row goes first, so that the id is settled before others can see the packet.
    bool result = true;
    if (g_bMsgDbEnabled && stored) result = SaveMsgPacket(packet, agent);

    // Taken only after the database work, so readers of the recent lists do not wait for it. The
    // packet joins the list even when saving failed; only the return value tells.
    CAutoLock lock(&m_lock);
    RecentList& list = m_recent[contact];
    AddRef(packet);
    list.push_back(packet);
    TrimRecentMsg(list, stored ? kRecentKeepStored : kRecentKeepUnstored);
    return result;
}

// Tries the given id and then its neighbours until one is free or already holds this same message.
// With same set, it reports which of the two ended the search. A failed query or 32768 ids taken
// by other messages gives false and leaves id unchanged.
bool CInfoMsg::PickFreeId(tagTABLE_INFO* h, CDbAgent* agent, const tagMSG_RECORD& rec, uint64_t& id, bool* same) {
    const uint64_t high = id & 0xFFFFFFFF00000000ull;
    const uint32_t low = uint32_t(id);
    for (uint32_t k = 0; k <= 0x7FFF; ++k) {
        // Only the low 15 bits move, and they wrap: for low = 0x17FFF, k = 1 gives 0x10000, not
        // 0x18000. The upper half, which holds the time, stays as it is.
        const uint64_t cand = high | (low & ~0x7FFFu) | ((low + k) & 0x7FFFu);
        const DbBindValue v = DbBindValue::Int(int64_t(cand));
        if (!agent->Query(h, kSelectById, &v, 1)) return false;
        tagMSG_RECORD row;
        const bool taken = agent->FetchRow(h, &row);
        // Accepting the same message's own id means that saving it again replaces its row instead
        // of adding a second one.
        if (!taken || SameMessage(row, rec)) {
            if (same) *same = taken;
            if (cand != id && !same)
                IMLog(3, kLog, "Msg id [%llu] is taken, stored as [%llu]", static_cast<unsigned long long>(id),
                      static_cast<unsigned long long>(cand));
            id = cand;
            return true;
        }
    }
    IMLog(1, kLog, "No free msg id in the second of [%llu]", static_cast<unsigned long long>(id));
    return false;
}

// Fills all fields but ID, which SaveMsgPacket sets once a free one is found.
bool CInfoMsg::RecordOf(ZRMSG::tagMsgPacket* packet, tagMSG_RECORD& rec) {
    if (!UtilMsg::GetDBDataFromMsgPacket(packet, rec.strText, rec.bufMsg)) return false;
    rec.TIME = packet->font.dwTime;
    rec.SUIN = packet->uSenderUin;
    rec.RUIN = packet->uReceiverUin;
    rec.MTYPE = uint8_t(packet->dwKind);
    return true;
}

bool CInfoMsg::IsStored(ZRMSG::tagMsgPacket* packet, CDbAgent* agent) {
    if (!packet) return false;
    tagTABLE_INFO* h = GetTableHandle(agent);
    tagMSG_RECORD rec;
    if (!h || !RecordOf(packet, rec)) return false;
    // PickFreeId may change this local copy; the packet keeps its id.
    uint64_t id = packet->GetMsgId();
    bool same = false;
    return PickFreeId(h, agent, rec, id, &same) && same;
}

bool CInfoMsg::SaveMsgPacket(ZRMSG::tagMsgPacket* packet, CDbAgent* agent) {
    if (!packet) return false;
    tagTABLE_INFO* h = GetTableHandle(agent);
    if (!h) {
        IMLog(1, kLog, "Save MsgPacket,but htable = null");
        return false;
    }
    tagMSG_RECORD rec;
    if (!RecordOf(packet, rec)) return false;
    uint64_t id = packet->GetMsgId();
    if (!PickFreeId(h, agent, rec, id)) return false;
    rec.ID = id;
    // Writes the chosen id back so that packet and row agree. The low half is enough, because
    // PickFreeId never changes the upper one.
    packet->font.dwMsgNo = uint32_t(id);
    return agent->InsertOrReplace(h, &rec);
}

// ---- history queries ----

bool CInfoMsg::CorrectSQL(const char* sql, const MsgQueryValues& values, std::string& out,
                          std::vector<DbBindValue>& binds) {
    out.clear();
    binds.clear();
    // For "@time>=? and @senduin=?" this becomes {true, false}. In "@time between ? and ?" both
    // are true, since no other placeholder comes between.
    std::vector<bool> timeParam;  // per "?": the column named last before it is TIME
    const char* last = nullptr;
    for (size_t i = 0; sql[i];) {
        // An "@" right after "%" is left alone, so a pattern such as '%@text%' keeps its text.
        if (sql[i] == '@' && i > 0 && sql[i - 1] != '%') {
            const tagMsgPlaceholder* hit = nullptr;
            for (const tagMsgPlaceholder& ph : kMsgQueryPlaceholders) {
                size_t n = std::strlen(ph.name);
                // The name must end here, so "@msgid2" is not taken for "@msgid".
                if (!std::strncmp(sql + i, ph.name, n) && !IsIdentChar(sql[i + n])) {
                    hit = &ph;
                    break;
                }
            }
            if (hit) {
                out += hit->column;
                last = hit->name;
                i += std::strlen(hit->name);
                continue;
            }
        }
        if (sql[i] == '?') timeParam.push_back(last && !std::strcmp(last, "@time"));
        out += sql[i++];
    }
    for (size_t k = 0; k < values.size(); ++k) {
        const tagMsgQueryValue& v = values[k];
        if (v.kind == tagMsgQueryValue::kInt) {
            binds.push_back(DbBindValue::Int(v.nValue));
        } else if (k < timeParam.size() && timeParam[k]) {
            int64_t t = 0;
            // TIME is an integer column, so a date given as text is converted first. Anything but
            // the full 19-character form fails the whole query.
            if (v.strValue.size() != kDateTimeTextLen || !StrToTime(v.strValue.c_str(), t)) return false;
            binds.push_back(DbBindValue::Int(t));
        } else {
            binds.push_back(DbBindValue::Text(v.strValue.c_str(), int(v.strValue.size())));
        }
    }
    return true;
}

// On success the query is left running on h, and the caller collects the rows with FetchRow.
bool CInfoMsg::PrepareQuery(const char* sql, const MsgQueryValues& values, CDbAgent* agent, int minColumns,
                            tagTABLE_INFO*& h) {
    if (!sql || !*sql) return false;
    h = GetTableHandle(agent);
    if (!h) {
        IMLog(1, kLog, "QueryHistoryMsg GetTableHandle fail!! [%s]", sql);
        return false;
    }
    std::string corrected;
    std::vector<DbBindValue> binds;
    if (!CorrectSQL(sql, values, corrected, binds)) {
        IMLog(1, kLog, "QueryHistoryMsg sql=[%s] CorrectSQL fail!!", sql);
        return false;
    }
    IMLog(4, kLog, "CorrectSQL SRC:%s", sql);
    IMLog(4, kLog, "CorrectSQL RES:%s", corrected.c_str());
    // The check runs on the rewritten text, the same text that is executed below.
    if (!IsSingleReadOnlyQuery(agent->GetConnection(kDbFileMsg), corrected, minColumns)) {
        IMLog(1, kLog, "QueryHistoryMsg sql=[%s] is not one read-only query", corrected.c_str());
        return false;
    }
    if (!agent->Query(h, corrected.c_str(), binds.data(), int(binds.size()))) {
        IMLog(1, kLog, "Excute sql=[%s] fail!!", corrected.c_str());
        return false;
    }
    return true;
}

bool CInfoMsg::QueryHistoryMsg(const char* sql, const MsgQueryValues& values, CDbAgent* agent, MsgPacketList& out) {
    tagTABLE_INFO* h = nullptr;
    if (!PrepareQuery(sql, values, agent, kMsgColumnCount, h)) return false;
    for (;;) {
        // A fresh record for each row, so nothing carries over from the row before.
        tagMSG_RECORD rec;
        if (!agent->FetchRow(h, &rec)) break;
        ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
        // Time and number come from the two halves of the id, not from the TIME column:
        // 0x4CA4000000000007 gives time 0x4CA40000 and number 7.
        p->font.dwTime = uint32_t(rec.ID >> 32);
        p->font.dwMsgNo = uint32_t(rec.ID);
        p->uSenderUin = rec.SUIN;
        p->uReceiverUin = rec.RUIN;
        p->dwKind = rec.MTYPE;
        if (UtilMsg::GetMsgPacketFromDBData(p, rec.strText, rec.bufMsg)) {
            // The reference from CreateInstance passes to the list, which the caller releases. A
            // row that cannot be converted is dropped and the rest are still returned.
            out.push_back(p);
        } else {
            p->UnlockRelease();
        }
    }
    return true;
}

bool CInfoMsg::QueryHistoryMsgCount(const char* sql, const MsgQueryValues& values, CDbAgent* agent,
                                    uint32_t& count) {
    tagTABLE_INFO* h = nullptr;
    if (!PrepareQuery(sql, values, agent, 1, h)) return false;
    tagMSG_COUNT c;
    // Reads the row through the one-column count table instead of the message columns; count is
    // untouched on failure.
    if (!agent->FetchRow(h, &c, kMsgCountColumns)) return false;
    count = c.dwTotal;
    return true;
}

// A nonzero contact takes precedence over msgId; with both zero, the whole history is deleted.
bool CInfoMsg::DeleteHistoryMsg(uint64_t contact, uint64_t msgId, CDbAgent* agent) {
    tagTABLE_INFO* h = GetTableHandle(agent);
    if (!h) {
        IMLog(1, kLog, "QueryHistoryMsg GetTableHandle fail!!");
        return false;
    }
    const char* sql;
    DbBindValue v[3];
    int n = 0;
    if (contact) {
        sql = kDeleteContact;
        v[n++] = DbBindValue::Int(int64_t(contact));
        v[n++] = DbBindValue::Int(int64_t(agent->GetCurrentUin()));
        v[n++] = DbBindValue::Int(int64_t(contact));
    } else if (msgId) {
        sql = kDeleteId;
        v[n++] = DbBindValue::Int(int64_t(msgId));
    } else {
        sql = kDeleteAll;
    }
    if (!agent->ExecOnTable(h, sql, v, n)) {
        IMLog(1, kLog, "Excute sql=[%s] fail!!", sql);
        return false;
    }
    // Memory is cleared only after the rows are gone, so a failed delete leaves the recent lists
    // as they were.
    CAutoLock lock(&m_lock);
    if (contact) {
        auto found = m_recent.find(contact);
        if (found != m_recent.end()) {
            ClearRecent(found->second);
            m_recent.erase(found);
        }
    } else if (!msgId) {
        for (auto& [uin, list] : m_recent) ClearRecent(list);
        m_recent.clear();
    }
    return true;
}
