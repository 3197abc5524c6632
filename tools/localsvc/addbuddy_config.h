#pragma once
// What each account asks of users who add it, for the add-buddy module of
// the loopback service. A line of the accounts file (texts are one word,
// "_" stands for a blank):
//
//   verify UIN TYPE [q=QUESTION:ANSWER]...
//
// TYPE 0 anybody may add the account, 1 a request message is needed, 2
// nobody may, 3 one question must be answered (the first q=), 4 several
// questions are shown and the answers go as the request message. Accounts
// without a line ask for a request message.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace localsvc {

struct AddBuddyRule {
    uint8_t type = 1;
    std::vector<std::pair<std::string, std::string>> questions;  // question, answer
};

struct AddBuddyConfig {
    std::map<uint32_t, AddBuddyRule> rules;
    const AddBuddyRule& RuleOf(uint32_t uin) const;
};

// handled false when the line is not a verify line; on a bad line false with why set.
bool ParseAddBuddyLine(const std::vector<std::string>& words, AddBuddyConfig& cfg, bool& handled, std::string& why);

}  // namespace localsvc
