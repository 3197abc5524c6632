/*
 * Turns the service's configuration text into a ServiceConfig and finds accounts in it by number
 * or e-mail. Loading reads a file whole and hands it to the parser, which cuts each line into
 * words and lets the first word pick the branch; lines not matched here are offered in turn to the
 * buddy, group and verify parsers. Everything gathers in a local config that replaces the caller's
 * only after the last line passes, so a failed parse leaves the caller's object unchanged.
 */
#include "tools/localsvc/accounts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace localsvc {

namespace {

// Decimal only: an account text like "0x10" is a name, not a number.
bool ParseDecimal(const std::string& text, uint32_t& out) {
    // strtoull would skip leading blanks and accept a sign, so "-1" would wrap to a huge value;
    // demanding a digit first rules out both.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // A number too big for strtoull comes back as its maximum, which the 32-bit bound also
    // refuses.
    if (!end || *end != 0 || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

bool ParseUinList(const std::string& text, std::vector<uint32_t>& out) {
    std::stringstream ss(text);
    std::string item;
    // An empty item fails, so "1,,2" is refused, but getline yields nothing after a final comma:
    // "1,2," gives two numbers and an empty text gives none.
    while (std::getline(ss, item, ',')) {
        uint32_t v;
        if (!ParseDecimal(item, v) || v == 0) return false;
        out.push_back(v);
    }
    return true;
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ParseAccount(const std::vector<std::string>& w, Account& a, std::string& why) {
    if (w.size() < 4) {
        why = "account needs UIN HASH NICK";
        return false;
    }
    if (!ParseDecimal(w[1], a.uin) || a.uin == 0) {
        why = "bad account number";
        return false;
    }
    auto hash = FromHex(w[2]);
    if (!hash || hash->size() != 16) {
        why = "the hash is not 32 hexadecimal digits";
        return false;
    }
    a.pwdHash = *hash;
    a.nick = w[3];
    for (size_t i = 4; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) {
            why = "expected key=value: " + w[i];
            return false;
        }
        // Only the first '=' splits, so a value may hold more of them: "validate=a=b" gives "a=b".
        std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        if (key == "email") {
            a.email = value;
        } else if (key == "state") {
            if (value == "ok") a.stateCode = 0;
            else if (value == "limited") a.stateCode = 2;
            else if (value == "inactive") a.stateCode = 3;
            else if (value == "frozen") a.stateCode = 4;
            else {
                why = "unknown state " + value;
                return false;
            }
        } else if (key == "validate") {
            a.validate = value;
        } else if (key == "buddies") {
            // The list is appended to, so a repeated buddies key adds numbers, where a repeated
            // email or state replaces the earlier one.
            if (!ParseUinList(value, a.buddies)) {
                why = "bad buddy list";
                return false;
            }
        } else if (key == "groups") {
            if (!ParseUinList(value, a.groups)) {
                why = "bad group list";
                return false;
            }
        } else {
            why = "unknown key " + key;
            return false;
        }
    }
    return true;
}

}  // namespace

ServiceConfig::ServiceConfig() : secret(16) {
    // A fixed default keeps sealed keys and tickets valid across restarts.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(0xA5 ^ (i * 29));
}

// The pointer leads into the accounts vector, so it must not be kept once that vector grows or the
// config is replaced; null means no such account.
const Account* ServiceConfig::FindByUin(uint32_t uin) const {
    for (const Account& a : accounts)
        if (a.uin == uin) return &a;
    return nullptr;
}

const Account* ServiceConfig::FindByText(const std::string& text) const {
    uint32_t uin;
    // Text that parses as a number is looked up by number alone and never tried as an e-mail
    // address.
    if (ParseDecimal(text, uin)) return FindByUin(uin);
    std::string l = Lower(text);
    // Without the empty check, an empty text would match the first account that has no e-mail.
    for (const Account& a : accounts)
        if (!a.email.empty() && Lower(a.email) == l) return &a;
    return nullptr;
}

bool ParseServiceConfig(const std::string& text, ServiceConfig& out, std::string& err) {
    ServiceConfig cfg;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A '#' cuts the line even inside a word, so no value can contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ls(line);
        std::vector<std::string> w;
        for (std::string t; ls >> t;) w.push_back(t);
        if (w.empty()) continue;
        std::string why;
        bool ok = true;
        uint32_t v = 0, v2 = 0;
        if (w[0] == "account") {
            Account a;
            ok = ParseAccount(w, a, why);
            if (ok && cfg.FindByUin(a.uin)) {
                ok = false;
                why = "account listed twice";
            }
            if (ok) cfg.accounts.push_back(std::move(a));
        } else if (w[0] == "secret" && w.size() == 2) {
            auto s = FromHex(w[1]);
            ok = s && s->size() == 16;
            if (ok) cfg.secret = *s;
            else why = "the secret is not 32 hexadecimal digits";
        } else if (w[0] == "hello" && w.size() == 2) {
            ok = ParseDecimal(w[1], v) && v <= 0xFFFF;
            cfg.helloInterval = uint16_t(v);
            if (!ok) why = "bad interval";
        } else if (w[0] == "listseq" && w.size() == 3) {
            ok = ParseDecimal(w[1], v) && ParseDecimal(w[2], v2);
            cfg.listSeq = v;
            cfg.listTime = v2;
            if (!ok) why = "bad list version";
        } else if (w[0] == "pagesize" && w.size() == 2) {
            ok = ParseDecimal(w[1], v) && v >= 1 && v <= 10000;
            cfg.pageSize = uint16_t(v);
            if (!ok) why = "bad page size";
        } else if (bool handled = false; ParseBuddyLine(w, cfg.buddy, handled, why) || handled) {
            ok = why.empty();
        } else if (bool handled = false; ParseGroupLine(w, cfg.groups, handled, why) || handled) {
            ok = why.empty();
        } else if (bool handled = false; ParseAddBuddyLine(w, cfg.addbuddy, handled, why) || handled) {
            ok = why.empty();
        } else {
            ok = false;
            why = "unknown line";
        }
        if (!ok) {
            err = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    out = std::move(cfg);
    return true;
}

bool LoadServiceConfig(const std::string& path, ServiceConfig& out, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot open " + path;
        return false;
    }
    std::stringstream ss;
    // An empty file leaves ss empty, which parses well and yields the defaults with no accounts.
    ss << f.rdbuf();
    return ParseServiceConfig(ss.str(), out, err);
}

}  // namespace localsvc
