#pragma once
// The buddy side of the loopback service's configuration: users' profiles,
// each account's teams, team members, remarks, black list and reverse buddy
// list, and the page sizes the buddy commands answer with. Lines of the
// accounts file (texts are one word, "_" stands for a blank):
//
//   profile UIN [nick=T] [face=N] [age=N] [gender=N] [flags=N] [status=N]
//               [lnick=T] [head=TIME] [vas=HEX] [email=T] [phone=T] [mobile=T]
//               [home=T] [personal=T] [country=N] [province=N] [city=N]
//               [birth=YYYY-MM-DD]
//   team OWNER NO NAME          a team of the account (listed in line order)
//   teammates OWNER NO U,U,...  buddies of the account in team NO
//   remark OWNER UIN TEXT       the account's remark of a buddy or group
//   black OWNER U,U,...         the account's black list
//   reverse OWNER U,U,...       who has the account as a buddy
//   buddypages [status=N] [base=N] [vas=N] [remark=N] [list=N] [lnick=N] [detail=N]
//
// head=TIME gives the user a custom head picture with that time stamp;
// status is the user's status while no session of its own is signed in.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/localsvc/svcpacket.h"

namespace localsvc {

struct BuddyProfile {
    std::string nick;
    uint16_t face = 0;
    uint8_t age = 0;
    uint8_t gender = 0;
    uint32_t flags = 0;
    uint16_t status = 20;
    std::string longNick;
    uint32_t headTime = 0;  // 0: no custom head picture
    bool hasVas = false;
    Bytes vas;
    std::map<uint16_t, Bytes> details;  // detail tag -> value
};

struct BuddyTeam {
    uint8_t no = 0;
    std::string name;
};

// One account's own lists.
struct BuddyBook {
    std::vector<BuddyTeam> teams;
    std::map<uint32_t, uint8_t> teamOf;
    std::map<uint32_t, std::string> remarks;
    std::vector<uint32_t> blacks;
    std::vector<uint32_t> reverse;
};

struct BuddyPages {
    uint16_t status = 100;
    uint16_t base = 100;
    uint16_t vas = 200;
    uint16_t remark = 50;
    uint16_t list = 100;
    uint16_t lnick = 50;
    uint16_t detail = 12;  // fields per package
};

struct BuddyConfig {
    std::map<uint32_t, BuddyProfile> profiles;
    std::map<uint32_t, BuddyBook> books;
    BuddyPages pages;
};

// The flag byte of a buddy in the owner's uin list: its team number shifted left by two.
uint8_t BuddyTeamByte(const BuddyConfig& cfg, uint32_t owner, uint32_t buddy);

// A line of the buddy configuration: handled false when the line is not one
// of them; on a bad line false with why set.
bool ParseBuddyLine(const std::vector<std::string>& words, BuddyConfig& cfg, bool& handled, std::string& why);

}  // namespace localsvc
