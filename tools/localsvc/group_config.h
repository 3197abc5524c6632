#pragma once
// The group side of the loopback service's configuration. Lines of the
// accounts file (texts are one word, "_" stands for a blank):
//
//   group UIN CODE NAME [kind=N] [owner=U] [admins=U,...] [members=U,...]
//         [seq=N] [cardseq=N] [join=open|ask|closed] [memo=T] [notice=T]
//   groupcard GROUP UIN NAME    a member's card name
//   grouppages [info=N] [card=N] members per base-information page, cards per simple-card page
//
// A group's members are the accounts that list it in groups= and the
// members= uins (A-B stands for every uin from A to B); the owner and the
// administrators are members too. join=open lets anyone join directly,
// ask takes requests that an administrator answers, closed refuses both.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace localsvc {

enum class GroupJoin : uint8_t { kOpen, kAsk, kClosed };

struct GroupConfig {
    uint32_t uin = 0;
    uint32_t code = 0;
    std::string name, memo, notice;
    uint8_t kind = 1;
    uint32_t owner = 0;
    std::vector<uint32_t> admins;
    std::vector<uint32_t> members;
    std::map<uint32_t, std::string> cards;
    uint32_t infoSeq = 1;
    uint32_t cardSeq = 1;
    GroupJoin join = GroupJoin::kOpen;
};

struct GroupsConfig {
    std::map<uint32_t, GroupConfig> groups;
    uint16_t infoPage = 50;
    uint16_t cardPage = 50;
};

// A line of the group configuration: handled false when the line is not one
// of them; on a bad line false with why set.
bool ParseGroupLine(const std::vector<std::string>& words, GroupsConfig& cfg, bool& handled, std::string& why);

}  // namespace localsvc
