/*
 * Turns configuration lines, already split into words, into entries of a shared BuddyConfig. The
 * first word picks a branch in ParseBuddyLine; profile lines go on to ParseProfile, which reads
 * any number of key=value words. Lines add up: one that names a UIN or owner seen before extends
 * that entry instead of starting a new one. A refused line comes back false with why filled in,
 * while handled tells a bad line from one of another kind. BuddyTeamByte later reads the finished
 * team map.
 */
#include "tools/localsvc/buddy_config.h"

#include <cstdio>
#include <sstream>

#include "tools/localsvc/wire.h"

namespace localsvc {

namespace {


// The bound is tested after the parse, so out may hold a number that is too large when this
// returns false. Callers narrow it to a smaller type only after true.
bool Small(const std::string& text, uint32_t max, uint32_t& out) { return ParseNumber(text, out) && out <= max; }

// Appends to out and stops at the first bad item or zero, leaving the items before it in place.
// "10,20," gives two entries, since nothing follows the last comma, and an empty text gives false.
// Duplicates and order are kept.
bool UinList(const std::string& text, std::vector<uint32_t>& out) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        uint32_t v;
        if (!ParseNumber(item, v) || v == 0) return false;
        out.push_back(v);
    }
    return !out.empty();
}

// No length and no closing zero is added here; the server's Detail writes the length in front when
// it sends the value.
Bytes TextBytes(const std::string& word) {
    std::string s = wire::FromWord(word);
    return Bytes(s.begin(), s.end());
}

bool ParseProfile(const std::vector<std::string>& w, BuddyConfig& cfg, std::string& why) {
    uint32_t uin;
    if (w.size() < 2 || !ParseNumber(w[1], uin) || uin == 0) {
        why = "profile needs a UIN";
        return false;
    }
    // Creates the profile with its defaults or finds the one from an earlier line, so several
    // lines may build up one user.
    BuddyProfile& p = cfg.profiles[uin];
    for (size_t i = 2; i < w.size(); ++i) {
        // The first '=' splits the word, so a value may itself contain '='.
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) {
            why = "expected key=value: " + w[i];
            return false;
        }
        const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        uint32_t v = 0;
        bool ok = true;
        // In the narrowed fields below, the comma expression assigns only once the range check has
        // passed, and its true keeps a value of 0 from counting as a failure.
        if (key == "nick") p.nick = wire::FromWord(value);
        else if (key == "lnick") p.longNick = wire::FromWord(value);
        else if (key == "face") ok = Small(value, 0xFFFF, v) && (p.face = uint16_t(v), true);
        else if (key == "age") ok = Small(value, 255, v) && (p.age = uint8_t(v), true);
        else if (key == "gender") ok = Small(value, 254, v) && (p.gender = uint8_t(v), true);
        else if (key == "flags") ok = ParseNumber(value, p.flags);
        else if (key == "status") ok = Small(value, 0xFFFF, v) && (p.status = uint16_t(v), true);
        else if (key == "head") ok = ParseNumber(value, p.headTime);
        else if (key == "vas") {
            // hasVas records that flags were given, so the server sends these bytes instead of
            // working them out from the rest of the profile.
            auto b = FromHex(value);
            ok = b.has_value();
            if (ok) {
                p.vas = *b;
                p.hasVas = true;
            }
        } else if (key == "email") p.details[20011] = TextBytes(value);
        else if (key == "phone") p.details[20007] = TextBytes(value);
        else if (key == "mobile") p.details[20016] = TextBytes(value);
        else if (key == "home") p.details[20013] = TextBytes(value);
        else if (key == "personal") p.details[20019] = TextBytes(value);
        else if (key == "country" || key == "province" || key == "city") {
            // The three numbers share one 12-byte value, at offsets 0, 4 and 8, high byte first.
            // The resize fills a new value with zeros but keeps parts already set, so the keys may
            // come in any order. For example city=258 puts 0, 0, 1, 2 into bytes 8 to 11.
            ok = ParseNumber(value, v);
            Bytes& b = p.details[20032];
            b.resize(12, 0);
            size_t at = key == "country" ? 0 : key == "province" ? 4 : 8;
            for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
        } else if (key == "birth") {
            unsigned y = 0, m = 0, d = 0;
            // All three numbers must be present; a month or day of 0 passes. 1990-5-7 packs the
            // year into the upper 16 bits, then month and day, giving 0x07C60507.
            ok = std::sscanf(value.c_str(), "%u-%u-%u", &y, &m, &d) == 3 && y <= 0xFFFF && m <= 12 && d <= 31;
            Bytes b;
            wire::Put32(b, uint32_t(y) << 16 | m << 8 | d);
            p.details[20031] = b;
        } else {
            why = "unknown profile key " + key;
            return false;
        }
        if (!ok) {
            why = "bad value for " + key;
            return false;
        }
    }
    return true;
}

}  // namespace

// An unknown owner or buddy gives 0, the same byte as team 0. Team 5 gives 20.
uint8_t BuddyTeamByte(const BuddyConfig& cfg, uint32_t owner, uint32_t buddy) {
    auto book = cfg.books.find(owner);
    if (book == cfg.books.end()) return 0;
    auto it = book->second.teamOf.find(buddy);
    return it == book->second.teamOf.end() ? 0 : uint8_t(it->second << 2);
}

bool ParseBuddyLine(const std::vector<std::string>& w, BuddyConfig& cfg, bool& handled, std::string& why) {
    // Set before any branch, so each refusal inside a branch reports a recognised line; only
    // falling through to the end clears it.
    handled = true;
    uint32_t owner = 0, v = 0;
    const std::string& kind = w[0];
    if (kind == "profile") return ParseProfile(w, cfg, why);
    if (kind == "team") {
        if (w.size() != 4 || !ParseNumber(w[1], owner) || !Small(w[2], 255, v)) {
            why = "team needs OWNER NO NAME";
            return false;
        }
        cfg.books[owner].teams.push_back({uint8_t(v), wire::FromWord(w[3])});
        return true;
    }
    if (kind == "teammates") {
        std::vector<uint32_t> uins;
        // The limit of 63 keeps the shifted number within BuddyTeamByte's one byte: 63 << 2 is
        // 252.
        if (w.size() != 4 || !ParseNumber(w[1], owner) || !Small(w[2], 63, v) || !UinList(w[3], uins)) {
            why = "teammates needs OWNER NO U,U,...";
            return false;
        }
        // A buddy has one team per owner, so a later line moves it.
        for (uint32_t u : uins) cfg.books[owner].teamOf[u] = uint8_t(v);
        return true;
    }
    if (kind == "remark") {
        if (w.size() != 4 || !ParseNumber(w[1], owner) || !ParseNumber(w[2], v) || v == 0) {
            why = "remark needs OWNER UIN TEXT";
            return false;
        }
        cfg.books[owner].remarks[v] = wire::FromWord(w[3]);
        return true;
    }
    if (kind == "black" || kind == "reverse") {
        std::vector<uint32_t> uins;
        if (w.size() != 3 || !ParseNumber(w[1], owner) || !UinList(w[2], uins)) {
            why = kind + " needs OWNER U,U,...";
            return false;
        }
        auto& list = kind == "black" ? cfg.books[owner].blacks : cfg.books[owner].reverse;
        // Repeated lines append to the list, in line order and with duplicates kept.
        list.insert(list.end(), uins.begin(), uins.end());
        return true;
    }
    if (kind == "buddypages") {
        for (size_t i = 1; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            uint32_t n = 0;
            // Zero is refused because the server divides by the list page size, and an empty page
            // would never bring a client further.
            if (eq == std::string::npos || !Small(w[i].substr(eq + 1), 0xFFFF, n) || n == 0) {
                why = "bad page size " + w[i];
                return false;
            }
            const std::string key = w[i].substr(0, eq);
            BuddyPages& p = cfg.pages;
            uint16_t* slot = key == "status" ? &p.status : key == "base" ? &p.base : key == "vas" ? &p.vas
                           : key == "remark" ? &p.remark : key == "list" ? &p.list : key == "lnick" ? &p.lnick
                           : key == "detail" ? &p.detail : nullptr;
            if (!slot) {
                why = "unknown page size " + key;
                return false;
            }
            *slot = uint16_t(n);
        }
        return true;
    }
    handled = false;
    return false;
}

}  // namespace localsvc
