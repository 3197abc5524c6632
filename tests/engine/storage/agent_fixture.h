#pragma once
// An agent over a fresh base folder: global.db made and opened, and the
// account databases of uin 10001 ready to open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "engine/core/identity.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/dbfile.h"
#include "tests/support/testsupport.h"

namespace storagetest {

constexpr uint64_t kUin = 10001;
constexpr char kMsgKey[] = "0123456789ABCDEF";

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetGlobalPathStr(dir_.path().c_str());
        SetLoginUinStr("10001");
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
        agent_ = std::make_unique<CDbAgent>();
        ASSERT_TRUE(agent_->OpenGlobalDb());
    }

    // Makes info.db and msg.db and opens them.
    void OpenAccount() {
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileInfo));
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
        ASSERT_TRUE(agent_->OpenUserDbs(kMsgKey, 16, kUin));
    }

    // A new agent over the same files, as after a restart.
    void Reopen(bool account = false) {
        agent_.reset();
        agent_ = std::make_unique<CDbAgent>();
        ASSERT_TRUE(agent_->OpenGlobalDb());
        if (account) {
            ASSERT_TRUE(agent_->OpenUserDbs(kMsgKey, 16, kUin));
        }
    }

    // First column of the first row of a statement on database i, as text.
    std::string Scalar(int i, const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(agent_->GetConnection(i), sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "(null)";
        }
        sqlite3_finalize(st);
        return out;
    }

    std::string GlobalPath() const { return dir_.File("global.db"); }

    testsupport::TempDir dir_;
    std::unique_ptr<CDbAgent> agent_;
};

}  // namespace storagetest
