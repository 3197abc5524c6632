/*
 * Reads "verify" lines into one rule per account number and hands out a default rule for numbers
 * without one. The parser's handled flag says whether the line was a verify line at all, and its
 * return value whether the rule was stored.
 */
#include "tools/localsvc/addbuddy_config.h"

#include <cctype>
#include <cstdlib>

namespace localsvc {

namespace {

bool U32(const std::string& text, uint32_t& out) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (!end || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Configuration words are split at blanks, so an underscore stands for a space.
std::string Text(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

}  // namespace

const AddBuddyRule& AddBuddyConfig::RuleOf(uint32_t uin) const {
    static const AddBuddyRule kDefault;
    auto it = rules.find(uin);
    return it == rules.end() ? kDefault : it->second;
}

bool ParseAddBuddyLine(const std::vector<std::string>& w, AddBuddyConfig& cfg, bool& handled, std::string& why) {
    handled = !w.empty() && w[0] == "verify";
    if (!handled) return false;
    uint32_t uin = 0, type = 0;
    if (w.size() < 3 || !U32(w[1], uin) || uin == 0 || !U32(w[2], type) || type > 4) {
        why = "verify needs UIN TYPE (0 to 4)";
        return false;
    }
    AddBuddyRule rule;
    rule.type = uint8_t(type);
    for (size_t i = 3; i < w.size(); ++i) {
        const size_t colon = w[i].find(':');
        // The first colon ends the question, so only the answer may contain more; a colon at index
        // 2 means an empty question. "q=a:b" gives "a" and "b".
        if (w[i].rfind("q=", 0) != 0 || colon == std::string::npos || colon == 2) {
            why = "expected q=QUESTION:ANSWER: " + w[i];
            return false;
        }
        rule.questions.emplace_back(Text(w[i].substr(2, colon - 2)), Text(w[i].substr(colon + 1)));
    }
    if ((type == 3 || type == 4) && rule.questions.empty()) {
        why = "verify types 3 and 4 need a question";
        return false;
    }
    // A later verify line for the same number replaces the whole rule, questions included.
    cfg.rules[uin] = std::move(rule);
    return true;
}

}  // namespace localsvc
