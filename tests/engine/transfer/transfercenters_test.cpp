// What the transfers offer before their carriers exist: the custom-head
// upload's checks and the head-picture waiting sets.
#include "engine/transfer/transfercenters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/transfer/customhead.h"
#include "tests/support/testsupport.h"

namespace {

tag_st_stru16 T(const std::string& s) { return tag_st_stru16(s.c_str(), -1); }

// The rows follow the order of the checks: the record, the hash of the first picture, the hash of
// the second, then the authorisation. Each row returns false, so only the last log line tells how
// far the upload got.
TEST(CustomHeadUpload, ChecksComeBeforeTheMissingAuthorisation) {
    testsupport::TempDir dir;
    const std::string pic = dir.File("head.png");
    std::ofstream(pic) << "png bytes";
    struct Case {
        const char* name;
        bool null;
        std::string first, second;
        const char* lastLog;
    };
    const Case cases[] = {
        {"no record", true, "", "", "pFileData is NULL return false"},
        {"no first picture", false, "", pic, "GetFileHash is fail,return false"},
        {"first picture missing", false, dir.File("none.png"), "", "GetFileHash is fail,return false"},
        {"second picture missing", false, pic, dir.File("none.png"), "GetFileHash is fail,return false"},
        {"pictures readable", false, pic, pic, "No Authrize to Upload! return false!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps the last line from being one that an earlier row
        // logged.
        testsupport::LogCapture log;
        tag_st_customhead_file* file = c.null ? nullptr : tag_st_customhead_file::CreateInstance();
        if (file) {
            file->strPicPath[0] = T(c.first);
            file->strPicPath[1] = T(c.second);
        }
        EXPECT_FALSE(GetCustomHeadUploadMgr()->UploadCustomHead(file));
        auto lines = log.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().module, "CCustomHeadUploadMgr");
        EXPECT_EQ(lines.back().text, c.lastLog);
        // A refused upload must not leave the manager busy, or a later upload could be held up by
        // one that never started.
        EXPECT_FALSE(GetCustomHeadUploadMgr()->IsPending());
        if (file) file->UnlockRelease();
    }
}

// A uin waits in one priority at a time: pulling it with the other priority takes it out of the
// old set. Five pulls of two uins, the last a plain repeat, therefore leave a count of 2.
TEST(HeadPicPullCenter, WaitingUinsMoveBetweenPriorities) {
    CHeadPicPullCenter center;
    center.PullHeadPic(1, 1);
    center.PullHeadPic(2, 0);
    EXPECT_TRUE(center.IsWaiting(1, 1));
    EXPECT_TRUE(center.IsWaiting(2, 0));
    center.PullHeadPic(1, 0);
    EXPECT_FALSE(center.IsWaiting(1, 1));
    EXPECT_TRUE(center.IsWaiting(1, 0));
    center.PullHeadPic(2, 1);
    EXPECT_TRUE(center.IsWaiting(2, 1));
    EXPECT_FALSE(center.IsWaiting(2, 0));
    center.PullHeadPic(2, 1);
    EXPECT_EQ(center.WaitingCount(), 2u);
    EXPECT_EQ(GetHeadPicPullCenter(), GetHeadPicPullCenter());
}

}  // namespace
