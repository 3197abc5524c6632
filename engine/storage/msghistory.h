#pragma once
// CInfoMsg: the signed-in account's messages. A short list of recent messages
// per contact lives in memory; the history lives in table "msg" of msg.db, one
// row per message with its texts in TEXT and its font and elements in BUFMSG.
// Log module "InfoMsg".
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/core/thread_model.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/mapper.h"

constexpr const char* kTableMsg = "msg";  // msg.db

// One row of "msg".
struct tagMSG_RECORD {
    uint64_t ID = 0;      // time in the high 32 bits, message number in the low 32
    uint32_t TIME = 0;
    uint64_t SUIN = 0;
    uint64_t RUIN = 0;    // the group for group messages
    uint8_t MTYPE = 0;    // 0 buddy message, 1 group message
    tag_st_stru16 strText;
    tag_st_buf bufMsg;
};

// The first column of a count query.
struct tagMSG_COUNT {
    uint32_t dwTotal = 0;
};

extern const tagCOLUMN_INFO kMsgColumns[];
extern const tagCOLUMN_INFO kMsgCountColumns[];

// Placeholders of history queries and the columns they stand for.
struct tagMsgPlaceholder {
    const char* name;
    const char* column;
};
constexpr int kMsgPlaceholderCount = 7;
extern const tagMsgPlaceholder kMsgQueryPlaceholders[kMsgPlaceholderCount];

// A value for one parameter marker of a history query.
struct tagMsgQueryValue {
    enum Kind { kInt, kText };
    Kind kind = kInt;
    int64_t nValue = 0;
    std::string strValue;  // UTF-8

    static tagMsgQueryValue Int(int64_t v) { return {kInt, v, std::string()}; }
    static tagMsgQueryValue Text(std::string s) { return {kText, 0, std::move(s)}; }
};
using MsgQueryValues = std::vector<tagMsgQueryValue>;

// Packets handed to a caller, one reference each.
using MsgPacketList = std::vector<ZRMSG::tagMsgPacket*>;
void ReleaseMsgPacketList(MsgPacketList& list);

class CInfoMsg {
public:
    // A contact's recent list keeps at most this many of its newest messages
    // (by its newest message being stored in the history or not).
    static constexpr size_t kRecentKeepStored = 10;
    static constexpr size_t kRecentKeepUnstored = 50;

    CInfoMsg() = default;
    CInfoMsg(const CInfoMsg&) = delete;
    CInfoMsg& operator=(const CInfoMsg&) = delete;
    virtual ~CInfoMsg();

    // "msg" in msg.db, registered on first use.
    tagTABLE_INFO* GetTableHandle(CDbAgent* agent);

    // Adds a message to its contact's recent list and, when it is kept, to the
    // history. group: the engine's record of a group message's group, null when
    // it has none. The own uin is the account whose databases the agent holds.
    bool AddMsg(ZRMSG::tagMsgPacket* packet, CDbAgent* agent, const tag_group_info* group = nullptr);
    // Writes one row. An id held by another message is moved to a free one of the
    // same second (the packet's message number follows); the same message again
    // replaces its row.
    bool SaveMsgPacket(ZRMSG::tagMsgPacket* packet, CDbAgent* agent);
    // Whether the same message already has a row (under its id or one it was moved to).
    bool IsStored(ZRMSG::tagMsgPacket* packet, CDbAgent* agent);

    // A single read-only SELECT over "msg" written with the placeholders and a
    // "?" for every value; values are bound in order. A text value bound to
    // @time may be local date-time text "%Y-%m-%d %H:%M:%S".
    bool QueryHistoryMsg(const char* sql, const MsgQueryValues& values, CDbAgent* agent, MsgPacketList& out);
    // The same with a statement whose first column is the count.
    bool QueryHistoryMsgCount(const char* sql, const MsgQueryValues& values, CDbAgent* agent, uint32_t& count);
    // Contact not 0: its messages; else message id not 0: that one; else all.
    bool DeleteHistoryMsg(uint64_t contact, uint64_t msgId, CDbAgent* agent);

    // Copies the contact's recent messages, oldest first (adding references).
    bool QueryRecentMsg(uint64_t contact, MsgPacketList& out);
    size_t RecentCount(uint64_t contact);

    void Free();
    bool Load(CDbAgent* agent);

    // Replaces the placeholders and builds the values to bind (date-time texts
    // bound to TIME become numbers). False for a date-time text that does not read.
    static bool CorrectSQL(const char* sql, const MsgQueryValues& values, std::string& out,
                           std::vector<DbBindValue>& binds);

private:
    // One reference each, oldest first.
    using RecentList = std::deque<ZRMSG::tagMsgPacket*>;

    void TrimRecentMsg(RecentList& list, size_t keep);
    void ClearRecent(RecentList& list);
    // The row of the same message, or the first free id of the second; same:
    // the row found holds the same message.
    bool PickFreeId(tagTABLE_INFO* h, CDbAgent* agent, const tagMSG_RECORD& rec, uint64_t& id,
                    bool* same = nullptr);
    // The row form of a packet (all columns but ID).
    static bool RecordOf(ZRMSG::tagMsgPacket* packet, tagMSG_RECORD& rec);
    bool PrepareQuery(const char* sql, const MsgQueryValues& values, CDbAgent* agent, int minColumns,
                      tagTABLE_INFO*& h);

    CMutex m_lock;
    std::map<uint64_t, RecentList> m_recent;
};
