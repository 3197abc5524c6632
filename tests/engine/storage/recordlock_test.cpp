// Holding a stored record holds no lock of its store: a thread that holds one
// record and takes a second from the same store while a writer waits gets it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "engine/base/rwlock.h"
#include "engine/storage/sessionstores.h"
#include "engine/storage/userstore.h"
#include "platform/os/sync.h"

namespace {

// A deadlock ends the program instead of hanging it.
void WaitOrDie(os::Event& e, const char* what) {
    // The bound is far above the reader's own wait of 300, so a slow run is not taken for a
    // deadlock.
    if (e.Wait(20000)) return;
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, so nothing here waits on the stuck threads; that
    // is why stderr is flushed by hand first.
    std::_Exit(2);
}

struct Stores {
    CInfoUser users;
    CInfoGroup groups;
};

// The functions hide which store is used, so one test body serves users, groups and members. The
// pointer from query carries a reference that the caller must release.
struct StoreCase {
    const char* name;
    std::function<void(Stores&)> seed;                  // records 1 and 2
    std::function<tag_st_obj*(Stores&, uint64_t)> query;  // null when absent
    std::function<CRWLock*(Stores&)> lock;
};

const StoreCase kStoreCases[] = {
    {"users",
     [](Stores& s) {
         s.users.GetOrCreateUserInfo(1);
         s.users.GetOrCreateUserInfo(2);
     },
     [](Stores& s, uint64_t uin) -> tag_st_obj* {
         tag_user_info* r = nullptr;
         return s.users.QueryUserInfo(uin, &r) ? r : nullptr;
     },
     [](Stores& s) { return s.users.GetLock(); }},
    {"groups",
     [](Stores& s) {
         s.groups.GetOrCreateGroupInfo(1);
         s.groups.GetOrCreateGroupInfo(2);
     },
     [](Stores& s, uint64_t uin) -> tag_st_obj* {
         tag_group_info* r = nullptr;
         return s.groups.QueryGroupInfo(uin, &r) ? r : nullptr;
     },
     [](Stores& s) { return s.groups.GetGroupLock(); }},
    {"members",
     [](Stores& s) {
         // Both members share group 7, so the uin alone picks the record, as in the other cases.
         s.groups.GetOrCreateGroupMemInfo(7, 1);
         s.groups.GetOrCreateGroupMemInfo(7, 2);
     },
     [](Stores& s, uint64_t uin) -> tag_st_obj* {
         tag_group_mem_info* r = nullptr;
         return s.groups.QueryGroupMemInfo(7, uin, &r) ? r : nullptr;
     },
     [](Stores& s) { return s.groups.GetMemberLock(); }},
};

class RecordLock : public testing::TestWithParam<StoreCase> {};

// If a held record kept a read lock, the writer would wait for the reader, and the second query
// could wait behind the writer.
TEST_P(RecordLock, AHeldRecordLetsAWriterAndASecondQueryThrough) {
    const StoreCase& c = GetParam();
    Stores stores;
    c.seed(stores);

    os::Event heldFirst, writerDone, gotSecond;
    tag_st_obj* first = nullptr;
    tag_st_obj* second = nullptr;
    std::thread reader([&] {
        first = c.query(stores, 1);
        heldFirst.Set();
        // Give a writer that would have to wait time to queue up.
        writerDone.Wait(300);
        second = c.query(stores, 2);
        gotSecond.Set();
    });
    std::thread writer([&] {
        heldFirst.Wait();
        // The guard lives to the end of the lambda, so writerDone is set while the lock is still
        // held and the second query may wait briefly for it.
        CRWLockGuard w(c.lock(stores), false);
        writerDone.Set();
    });
    // The bounded waits come before the joins, because a join has no timeout.
    WaitOrDie(gotSecond, "second record while a writer waits");
    WaitOrDie(writerDone, "writer while a record is held");
    reader.join();
    writer.join();
    // Fatal assertions come only after the joins: a failing one returns, and destroying a joinable
    // std::thread ends the program.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->RefCount(), 2) << "the store's and the reader's";
    first->UnlockRelease();
    second->UnlockRelease();
}

TEST_P(RecordLock, AReferenceKeepsTheRecordAfterTheStoreDropsIt) {
    const StoreCase& c = GetParam();
    Stores stores;
    c.seed(stores);
    tag_st_obj* held = c.query(stores, 1);
    ASSERT_NE(held, nullptr);
    // Both stores are freed so that the same body fits every case.
    stores.users.Free();
    stores.groups.Free();
    EXPECT_EQ(c.query(stores, 1), nullptr);
    EXPECT_EQ(held->RefCount(), 1);
    // UnlockRelease returns the references left, so 0 means the reader's was the last.
    EXPECT_EQ(held->UnlockRelease(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordLock, testing::ValuesIn(kStoreCases),
                         [](const testing::TestParamInfo<StoreCase>& i) { return i.param.name; });

}  // namespace
