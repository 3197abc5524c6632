/*
 * Checks that saved sign-ins, groups with their members, and temporary sessions survive a trip
 * through the database tables. The tests fill a store, save it through the agent that AgentTest
 * provides, and load into a fresh store, so that a field lost on the way cannot hide in memory;
 * some also read the rows directly. Records are reference counted: those made with CreateInstance
 * or got from a Query call are released by the test, unless they are handed over to a store or to
 * the fake engine, while pointers from Find and GetOrCreate calls are only borrowed.
 */
#include "engine/storage/sessionstores.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/dbagent.h"
#include "engine/storage/dbtables.h"
#include "engine/storage/dbvfs.h"
#include "engine/storage/userstore.h"
#include "tests/engine/storage/agent_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using infostore::HmpRef;
using storagetest::AgentTest;

// The null check comes first because a string must not be built from a null pointer; passing the
// length keeps embedded zeros.
std::u16string U16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }
std::string Str(const tag_st_buf& b) { return b.pData ? std::string(reinterpret_cast<char*>(b.pData), b.dwLen) : ""; }

// ---- saved sign-ins ----

// What one saved sign-in holds; ui is the value kept in its user-interface bundle.
struct Saved {
    std::string account;
    uint64_t uin;
    std::string cred;
    bool withPsw;
    uint32_t ui;
    // Vectors of Saved are compared with this, so the order of the entries counts as well as every
    // field.
    bool operator==(const Saved& o) const {
        return std::tie(account, uin, cred, withPsw, ui) == std::tie(o.account, o.uin, o.cred, o.withPsw, o.ui);
    }
};

// Lets a failed comparison show the fields of each entry instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Saved& s) {
    return os << "{" << s.account << "," << s.uin << "," << s.cred << "," << s.withPsw << "," << s.ui << "}";
}

// The caller owns the reference that CreateInstance made and has to release it once the save is
// done.
tag_login_save_info* MakeSave(const Saved& s) {
    tag_login_save_info* rec = tag_login_save_info::CreateInstance();
    rec->info.strAccount = s.account.c_str();
    rec->info.bWithPsw = s.withPsw;
    HmpRef<hmp_bundler> ui(infostore::NewBundle());
    ui->set_uint("v", s.ui);
    rec->info.SetUiData(ui.Get());
    SetStBuf(rec->bufEnData, s.cred.data(), uint32_t(s.cred.size()));
    rec->uUin = s.uin;
    return rec;
}

// Everything the store holds, in its order.
std::vector<Saved> Contents(const CRememberPsw& store) {
    pt_ar<tag_st_login_info> infos;
    // A default-constructed account asks for the whole list instead of one sign-in.
    store.QueryLoginInfo(tag_st_stru16(), infos);
    std::vector<Saved> out;
    for (const tag_st_login_info* info : infos) {
        // The login info carries neither uin nor credential, so both start out blank and are
        // looked up by account. The results of the look-ups are not checked here; a wrong value
        // shows when the caller compares the list.
        Saved s{tag_st_str(info->strAccount).c_str(), 0, "", info->bWithPsw, 0};
        store.GetUinByAccount(info->strAccount, s.uin);
        tag_st_buf cred;
        store.GetEnDataByAccount(info->strAccount, cred);
        s.cred = Str(cred);
        if (info->GetUiData()) info->GetUiData()->get_uint("v", s.ui);
        out.push_back(s);
    }
    return out;
}

// Builds temporary records, saves them and releases them whatever the result, so the store cannot
// rely on the caller's references afterwards.
bool SaveList(CRememberPsw& store, const std::vector<Saved>& list, uint64_t self) {
    std::vector<tag_login_save_info*> recs;
    for (const Saved& s : list) recs.push_back(MakeSave(s));
    bool ok = store.SaveLoginData(recs, self);
    for (tag_login_save_info* r : recs) r->UnlockRelease();
    return ok;
}

// kA and kA2 share account and uin but differ in credential, password flag and ui value, as do kB
// and kB2. A merge result therefore shows which version of an entry was kept, and a mix of the two
// would match neither.
const Saved kA{"alice", 1, "credA", true, 10};
const Saved kB{"bob", 2, "credB", false, 20};
const Saved kA2{"alice", 1, "newA", false, 11};
const Saved kB2{"bob", 2, "newB", true, 21};
const Saved kC{"carol@mail", 3, "credC", true, 30};

// self is the uin of the signed-in account, or 0 when nobody is signed in; expected lists the
// entries in the order the store must give them.
struct MergeCase {
    const char* name;
    uint64_t self;
    std::vector<Saved> list;
    std::vector<Saved> expected;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class SavedSignInTest : public AgentTest, public ::testing::WithParamInterface<MergeCase> {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        h_ = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
        ASSERT_NE(h_, nullptr);
        // SaveLoginData takes neither agent nor table, so the store has to learn both from this
        // Load, even though it returns false on an empty table.
        EXPECT_FALSE(store_.Load(agent_.get(), h_)) << "nothing is stored yet";
        ASSERT_TRUE(SaveList(store_, {kA, kB}, 0));
    }

    // Reads through a new store, so the result shows what reached the table and not what store_
    // still has in memory.
    std::vector<Saved> Reloaded() {
        CRememberPsw fresh;
        fresh.Load(agent_.get(), h_);
        return Contents(fresh);
    }

    tagTABLE_INFO* h_ = nullptr;
    CRememberPsw store_;
};

// Memory and table are checked against the same list, so a merge that reaches only one of them
// fails.
TEST_P(SavedSignInTest, MergeRules) {
    const MergeCase& c = GetParam();
    ASSERT_TRUE(SaveList(store_, c.list, c.self));
    EXPECT_EQ(Contents(store_), c.expected);
    EXPECT_EQ(Reloaded(), c.expected);
}

// With self 1 and the list {kA2, kB2}, alice has uin 1 and takes the new values, while bob has uin
// 2 and keeps credB, giving {kA2, kB}. Carol is not stored yet, so she is taken as given although
// uin 3 is not self. An entry for alice with uin 0 does not match self either, so kA stays whole,
// and bob goes because the list omits him.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedSignInTest,
    ::testing::Values(MergeCase{"SignedInAccountChangesOthersKeepStored", 1, {kA2, kB2}, {kA2, kB}},
                      MergeCase{"OmittedAccountIsRemoved", 1, {kA2}, {kA2}},
                      MergeCase{"NewAccountIsKeptAsGiven", 1, {kA2, kC}, {kA2, kC}},
                      MergeCase{"CallerOrderIsKept", 1, {kB2, kA2}, {kB, kA2}},
                      MergeCase{"NotSignedInEveryStoredAccountKeeps", 0, {kA2, kB2}, {kA, kB}},
                      MergeCase{"EntryWithoutUinKeepsStored", 1, {{"alice", 0, "x", false, 99}}, {kA}},
                      MergeCase{"EmptyListForgetsAll", 1, {}, {}}),
    [](const ::testing::TestParamInfo<MergeCase>& i) { return std::string(i.param.name); });

TEST_F(SavedSignInTest, ANullEntryOrAFailedWriteChangesNothing) {
    // The null follows a valid new entry, so a save that applied entries one by one before finding
    // it would leave carol behind.
    std::vector<tag_login_save_info*> recs = {MakeSave(kC), nullptr};
    EXPECT_FALSE(store_.SaveLoginData(recs, 1));
    recs[0]->UnlockRelease();
    EXPECT_EQ(Contents(store_), (std::vector<Saved>{kA, kB}));

    // From here on each database write reports an I/O error, so the save fails after its input was
    // accepted. Neither memory nor table may then show carol.
    DbVfsSetWriteHook([](const DbVfsWrite&, void*) { return SQLITE_IOERR_WRITE; }, nullptr);
    EXPECT_FALSE(SaveList(store_, {kC}, 1));
    // The hook is not tied to one store or agent, so it is removed before the checks and before
    // other tests run.
    DbVfsSetWriteHook(nullptr, nullptr);
    EXPECT_EQ(Contents(store_), (std::vector<Saved>{kA, kB}));
    EXPECT_EQ(Reloaded(), (std::vector<Saved>{kA, kB}));
}

TEST_F(SavedSignInTest, TheDocumentHasTheFormPeersAndFilesRelyOn) {
    // Row 2 of the table holds the whole sign-in list as one serialized bundle, which is taken
    // apart here without the store's own reading code.
    ASSERT_TRUE(agent_->Query(h_, "select * from `gappdata` where ID=2"));
    tag_db_id_data row;
    ASSERT_TRUE(agent_->FetchRow(h_, &row));
    HmpRef<hmp_bundler> doc(infostore::NewBundle());
    ASSERT_TRUE(doc->deserialize(row.bufData.pData, row.bufData.dwLen));
    HmpRef<hmp_array_read> arr;
    ASSERT_TRUE(doc->get_array_read("idInfo", arr.Out()));
    ASSERT_EQ(arr->get_count(), 2u);
    HmpRef<hmp_bundler_read> el, ui, en;
    // Index 1 is bob, since SetUp saved alice first.
    ASSERT_TRUE(arr->get_bundler_read(1, el.Out()));
    ASSERT_TRUE(el->get_bundler_read("UiData", ui.Out()));
    ASSERT_TRUE(el->get_bundler_read("EnData", en.Out()));
    uint32_t type = 0;
    // Value types are pinned as well as names, because a reader asks for a value through a getter
    // of one type. The uin is unsigned in the records but is stored as a signed 64-bit integer.
    const std::vector<std::tuple<hmp_bundler_read*, const char*, uint32_t>> items = {
        {ui.Get(), "Account", HMP_STRING}, {ui.Get(), "UiData", HMP_BUNDLER}, {ui.Get(), "bWithPsw", HMP_BOOL},
        {en.Get(), "key", HMP_BUFFER},     {en.Get(), "uin", HMP_INT64}};
    for (const auto& [b, key, want] : items) {
        ASSERT_TRUE(b->get_type(key, type)) << key;
        EXPECT_EQ(type, want) << key;
    }
    const char* p = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(ui->get_string("Account", p, n));
    EXPECT_EQ(std::string(p, n), "bob");
    int64_t uin = 0;
    ASSERT_TRUE(en->get_int64("uin", uin));
    EXPECT_EQ(uin, 2);
}

// ---- groups ----

class GroupStoreTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // Groups live in kDbFileInfo, so the account is opened here; the sign-in fixture needs
        // only kDbFileGlobal.
        OpenAccount();
    }

    // Membership is recorded twice: in the group's own set and as a separate member record with
    // its card name. The two are saved apart, which lets a test see one survive without the other.
    void AddMember(CInfoGroup& g, uint64_t group, uint64_t member, const char* card) {
        g.GetOrCreateGroupInfo(group)->setMembers.insert(member);
        g.GetOrCreateGroupMemInfo(group, member)->strNK = card;
    }

    // "db_uID:group:member" of every member row, in key order.
    std::string MemberRows() {
        // The inner select sorts the rows before they are joined, so the text can be compared as a
        // whole; all three numbers are printed in hexadecimal.
        return Scalar(kDbFileInfo,
                      "select group_concat(printf('%x:%x:%x', db_uID, uGroupUin, uUin), ' ') from "
                      "(select * from `groupmem` order by db_uID)");
    }
};

// The row key is the low 32 bits of the group above the low 32 bits of the member. Group 0x10 with
// member 7 gives 0x1000000007. Groups 0x100000005 and 0x200000005 both shrink to 5, and members
// 0x300000009 and 9 both shrink to 9, so both pairs give 0x500000009 and four members make three
// rows.
TEST_F(GroupStoreTest, MemberRowKeysAndWhatLoadsBack) {
    {
        CInfoGroup g;
        AddMember(g, 0x10, 0x7, "a");
        AddMember(g, 0x20, 0x7, "b");                    // same member, other group
        AddMember(g, 0x100000005ull, 0x300000009ull, "c");  // only low halves count
        AddMember(g, 0x200000005ull, 0x9, "d");          // shares both low halves with the one above
        ASSERT_TRUE(g.Save(agent_.get()));
    }
    EXPECT_EQ(MemberRows(), "500000009:200000005:9 1000000007:10:7 2000000007:20:7")
        << "two groups sharing their low 32 bits give one row key; the later row replaces the earlier";

    CInfoGroup g;
    ASSERT_TRUE(g.Load(agent_.get()));
    EXPECT_EQ(g.GetMemberCount(), 3u);
    tag_group_mem_info* m = nullptr;
    ASSERT_TRUE(g.QueryGroupMemInfo(0x20, 0x7, &m));
    EXPECT_EQ(U16(m->strNK), u"b");
    m->UnlockRelease();
    // This record lost its row to the one with the same key, so only the later pair can be found.
    EXPECT_EQ(g.FindGroupMemInfo(0x100000005ull, 0x300000009ull), nullptr);
    ASSERT_NE(g.FindGroupMemInfo(0x200000005ull, 0x9), nullptr);
    EXPECT_EQ(U16(g.FindGroupMemInfo(0x200000005ull, 0x9)->strNK), u"d");
    // The member lists of the groups travel in LSTMEM whatever became of the rows.
    tag_group_info* grp = g.FindGroupInfo(0x100000005ull);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(grp->setMembers, (std::set<uint64_t>{0x300000009ull}));
    EXPECT_TRUE(grp->bufLSTMEM.IsEmpty()) << "the buffer exists only while saving";
    // The answer comes from the groups' member sets: this uin has no member row any more, yet it
    // still counts as being in a group.
    EXPECT_TRUE(g.IsInAnyGroup(0x300000009ull));
    EXPECT_FALSE(g.IsInAnyGroup(0x8));
}

TEST_F(GroupStoreTest, GroupFieldsAndMemberListsRoundTrip) {
    {
        CInfoGroup g;
        tag_group_info* grp = g.GetOrCreateGroupInfo(777);
        grp->uCODE = 12345;
        grp->uOWNER = 10001;
        grp->cSAVEM = 0;
        // The top bit is set, so a value that is narrowed or cut on the way would not compare
        // equal.
        grp->dwCLASSEx = 0x80000001;
        grp->strNAME = "team";
        grp->strNOTI = "notice";
        // The last uin needs more than 32 bits, which shows that the list, unlike the member row
        // key, keeps the full number.
        grp->setMembers = {3, 1, 0xFFFFFFFFFFull};
        // A group without members has to load with an empty set and must not be dropped.
        g.GetOrCreateGroupInfo(888)->strNAME = "empty";
        ASSERT_TRUE(g.Save(agent_.get()));
    }
    EXPECT_EQ(Scalar(kDbFileInfo, "select count(*) from `group`"), "2");
    CInfoGroup g;
    ASSERT_TRUE(g.Load(agent_.get()));
    std::vector<uint64_t> groups;
    g.GetGroupList(groups);
    EXPECT_EQ(groups, (std::vector<uint64_t>{777, 888}));
    tag_group_info* grp = nullptr;
    ASSERT_TRUE(g.QueryGroupInfo(777, &grp));
    EXPECT_EQ(grp->uCODE, 12345u);
    EXPECT_EQ(grp->uOWNER, 10001u);
    EXPECT_EQ(grp->cSAVEM, 0);
    EXPECT_EQ(grp->dwCLASSEx, 0x80000001u);
    EXPECT_EQ(U16(grp->strNAME), u"team");
    EXPECT_EQ(U16(grp->strNOTI), u"notice");
    EXPECT_EQ(grp->setMembers, (std::set<uint64_t>{1, 3, 0xFFFFFFFFFFull}));
    grp->UnlockRelease();
    ASSERT_NE(g.FindGroupInfo(888), nullptr);
    EXPECT_TRUE(g.FindGroupInfo(888)->setMembers.empty());
}

// Twelve is not a multiple of the eight bytes of a uint64_t. The list is refused as a whole
// instead of yielding a first member, while the group itself and the load still succeed.
TEST_F(GroupStoreTest, AMemberListOfTwelveBytesLoadsNoMembers) {
    tagTABLE_INFO* h = CInfoGroup::GetGroupTableHandle(agent_.get());
    ASSERT_NE(CInfoGroup::GetGroupMemTableHandle(agent_.get()), nullptr);
    tag_group_info row;
    row.uUIN = 5;
    SetStBuf(row.bufLSTMEM, "123456789012", 12);
    ASSERT_TRUE(agent_->InsertOrReplace(h, &row));
    // The capture has to exist before Load, or the message would be missed.
    testsupport::LogCapture log;
    CInfoGroup g;
    ASSERT_TRUE(g.Load(agent_.get()));
    EXPECT_TRUE(log.Contains("InfoGroup", "Buf2UinList fail,buf.ulen=[12]"));
    ASSERT_NE(g.FindGroupInfo(5), nullptr);
    EXPECT_TRUE(g.FindGroupInfo(5)->setMembers.empty());
}

// ---- temporary sessions ----

// Stands in for the temporary-session engine.
class FakeSessionLink : public ITempSessionLink {
public:
    // Gives the store clones and keeps the originals. The clones are not released here, so their
    // references pass to the store. With failSave set it returns before touching the store.
    bool SaveSessions(CInfoSession& store) override {
        if (failSave) return false;
        std::vector<tag_st_tempsession_info*> recs;
        for (const auto& r : sessions) recs.push_back(r->Clone());
        store.SetRecords(recs);
        return true;
    }
    // Takes the records out of the store, which is left empty, and keeps their references until
    // the destructor releases them.
    bool LoadSessions(CInfoSession& store) override {
        std::vector<tag_st_tempsession_info*> recs;
        store.TakeRecords(recs);
        for (tag_st_tempsession_info* r : recs) taken.push_back(r);
        return true;
    }
    // Releases both lists, so a test must not release a record it put into sessions or found in
    // taken.
    ~FakeSessionLink() override {
        for (auto* r : sessions) r->UnlockRelease();
        for (auto* r : taken) r->UnlockRelease();
    }
    bool failSave = false;
    std::vector<tag_st_tempsession_info*> sessions;
    std::vector<tag_st_tempsession_info*> taken;
};

class SessionStoreTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        OpenAccount();
    }
};

TEST_F(SessionStoreTest, TheEnginesSessionsRoundTripThroughTheTable) {
    FakeSessionLink engine;
    tag_st_tempsession_info* s = tag_st_tempsession_info::CreateInstance();
    // The numbers are chosen to show narrowing: this one needs more than 32 bits, 200 does not fit
    // a signed byte, and 0xFFFFFFF0 does not fit a signed 32-bit integer.
    s->uTarUin = 0x1234567890ull;
    s->cPS = 1;
    s->cVER = 2;
    s->cSIT = 3;
    s->cCT = 1;
    s->cSVT = 200;
    s->dwEXP = 0xFFFFFFF0;
    s->dwRB = 5;
    SetStBuf(s->bufC2C, "c2c-signature", 13);
    SetStBuf(s->bufZRS, "zrs", 3);
    engine.sessions.push_back(s);
    {
        CInfoSession store;
        // The store gets a plain pointer to the link, so the link is declared first and outlives
        // the store.
        store.SetLink(&engine);
        ASSERT_TRUE(store.Save(agent_.get()));
    }
    FakeSessionLink reloaded;
    CInfoSession store;
    store.SetLink(&reloaded);
    ASSERT_TRUE(store.Load(agent_.get()));
    EXPECT_EQ(store.GetCount(), 0u) << "the engine took the records";
    ASSERT_EQ(reloaded.taken.size(), 1u);
    const tag_st_tempsession_info* r = reloaded.taken[0];
    EXPECT_EQ(std::make_tuple(r->uTarUin, r->cPS, r->cVER, r->cSIT, r->cCT, r->cSVT, r->dwEXP, r->dwRB),
              std::make_tuple(0x1234567890ull, uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(1), uint8_t(200),
                              0xFFFFFFF0u, 5u));
    EXPECT_EQ(Str(r->bufC2C), "c2c-signature");
    EXPECT_EQ(Str(r->bufZRS), "zrs");
}

TEST_F(SessionStoreTest, AFailedCopyFromTheEngineLeavesTheTableAlone) {
    CInfoSession store;
    tag_st_tempsession_info* s = tag_st_tempsession_info::CreateInstance();
    s->uTarUin = 9;
    // The record is not released afterwards; its reference goes to the store.
    store.AddRecord(s);
    // Without a link, Save writes the store's own records, which puts the row in place that the
    // failed save must not touch.
    ASSERT_TRUE(store.Save(agent_.get()));

    FakeSessionLink engine;
    engine.failSave = true;
    store.SetLink(&engine);
    EXPECT_FALSE(store.Save(agent_.get()));
    // A save that cleared the table before asking the engine would leave nothing to read here.
    EXPECT_EQ(Scalar(kDbFileInfo, "select group_concat(uTarUin) from `tsessions`"), "9");
}

}  // namespace
