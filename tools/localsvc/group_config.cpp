/*
 * Reads the group lines of a configuration, already split into words, into a GroupsConfig.
 * ParseGroupLine picks the form by the first word and reports through handled whether the line was
 * its own, so a caller can offer other lines elsewhere. A group must be listed before its cards,
 * since a card is attached to an existing group. Failures return false with a reason in why.
 */
#include "tools/localsvc/group_config.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace localsvc {

namespace {

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. The first character must
// be a digit because strtoull would also take spaces and a sign, turning "-1" into a huge number.
// Trailing text and values above 32 bits fail, and out is then untouched.
bool U32(const std::string& text, uint32_t& out) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Words are split before they get here, so a name writes its spaces as underscores: "Book_club"
// becomes "Book club".
std::string Text(const std::string& word) {
    std::string s = word;
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// U,U,... with A-B ranges (at most 100,000 uins in all).
bool UinList(const std::string& text, std::vector<uint32_t>& out) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const size_t dash = item.find('-');
        uint32_t a, b;
        if (dash == std::string::npos) {
            if (!U32(item, a) || a == 0) return false;
            out.push_back(a);
            continue;
        }
        // Checked before anything is added, so a huge range costs no memory. Both ends belong to
        // the range: 5-7 gives 5, 6 and 7, and 1-100000 just fits an empty list.
        if (!U32(item.substr(0, dash), a) || !U32(item.substr(dash + 1), b) || a == 0 || b < a ||
            b - a >= 100000 || out.size() + (b - a) >= 100000)
            return false;
        for (uint32_t u = a; u <= b; ++u) out.push_back(u);
    }
    return !out.empty();
}

bool ParseGroup(const std::vector<std::string>& w, GroupsConfig& cfg, std::string& why) {
    // Filled locally and stored at the very end, so a line that fails halfway leaves the
    // configuration unchanged.
    GroupConfig g;
    if (w.size() < 4 || !U32(w[1], g.uin) || g.uin == 0 || !U32(w[2], g.code)) {
        why = "group needs UIN CODE NAME";
        return false;
    }
    if (cfg.groups.count(g.uin)) {
        why = "group listed twice";
        return false;
    }
    g.name = Text(w[3]);
    for (size_t i = 4; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        if (eq == std::string::npos) {
            why = "expected key=value: " + w[i];
            return false;
        }
        // Splits at the first equals sign, so a memo may contain more of them. A repeated key
        // replaces the earlier value, except that admins and members add to their lists.
        const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        uint32_t v = 0;
        bool ok = true;
        // The range is tested before narrowing to a byte. The trailing true keeps a kind of 0 from
        // counting as a failure.
        if (key == "kind") ok = U32(value, v) && v <= 255 && (g.kind = uint8_t(v), true);
        else if (key == "owner") ok = U32(value, g.owner) && g.owner != 0;
        else if (key == "admins") ok = UinList(value, g.admins);
        else if (key == "members") ok = UinList(value, g.members);
        else if (key == "seq") ok = U32(value, g.infoSeq);
        else if (key == "cardseq") ok = U32(value, g.cardSeq);
        else if (key == "memo") g.memo = Text(value);
        else if (key == "notice") g.notice = Text(value);
        else if (key == "join") {
            if (value == "open") g.join = GroupJoin::kOpen;
            else if (value == "ask") g.join = GroupJoin::kAsk;
            else if (value == "closed") g.join = GroupJoin::kClosed;
            else ok = false;
        } else {
            why = "unknown key " + key;
            return false;
        }
        if (!ok) {
            why = "bad " + key;
            return false;
        }
    }
    cfg.groups.emplace(g.uin, std::move(g));
    return true;
}

}  // namespace

bool ParseGroupLine(const std::vector<std::string>& w, GroupsConfig& cfg, bool& handled, std::string& why) {
    // With handled false, the false result means "not my line" and why is not set; with handled
    // true it means a bad line.
    handled = !w.empty() && (w[0] == "group" || w[0] == "groupcard" || w[0] == "grouppages");
    if (!handled) return false;
    if (w[0] == "group") return ParseGroup(w, cfg, why);
    if (w[0] == "groupcard") {
        uint32_t group, uin;
        if (w.size() != 4 || !U32(w[1], group) || !U32(w[2], uin) || !cfg.groups.count(group)) {
            why = "groupcard needs a listed GROUP, UIN and NAME";
            return false;
        }
        // A second card for the same uin replaces the first.
        cfg.groups[group].cards[uin] = Text(w[3]);
        return true;
    }
    for (size_t i = 1; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        uint32_t v = 0;
        // The upper bound of 10,000 also keeps the value within the 16 bits it is stored in.
        if (eq == std::string::npos || !U32(w[i].substr(eq + 1), v) || v == 0 || v > 10000) {
            why = "bad page size " + w[i];
            return false;
        }
        const std::string key = w[i].substr(0, eq);
        // Sizes are stored word by word, so those before a bad word stay in effect.
        if (key == "info") cfg.infoPage = uint16_t(v);
        else if (key == "card") cfg.cardPage = uint16_t(v);
        else {
            why = "unknown page " + key;
            return false;
        }
    }
    return true;
}

}  // namespace localsvc
