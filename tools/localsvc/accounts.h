#pragma once
// The accounts of the loopback service and its service values, read from a
// small text file:
//
//   # comment
//   secret HEX32          the service's own secret (tickets, seals, computer ids)
//   hello SECONDS         keep-alive interval handed to clients
//   listseq SEQ TIME      version of every account's uin list
//   pagesize N            uins per page of the uin list
//   account UIN HASH NICK [email=ADDR] [state=ok|limited|inactive|frozen]
//                         [validate=ANSWER] [buddies=U,U,...] [groups=U,U,...]
//   and the buddy lines of buddy_config.h (profiles, teams, remarks, lists)
//   and the group lines of group_config.h (groups, member cards, page sizes)
//   and the verify lines of addbuddy_config.h (what adding an account asks)
//
// HASH is the MD5 of the password as 32 hexadecimal digits.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/localsvc/addbuddy_config.h"
#include "tools/localsvc/buddy_config.h"
#include "tools/localsvc/group_config.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

struct Account {
    uint32_t uin = 0;
    Bytes pwdHash;  // 16 bytes
    std::string nick;
    std::string email;
    // Server code answered to every sign-in (0 none; 2 limited, 3 not activated, 4 frozen).
    uint16_t stateCode = 0;
    // A validate code is asked for until this answer comes (empty: never asked).
    std::string validate;
    std::vector<uint32_t> buddies;
    std::vector<uint32_t> groups;
};

struct ServiceConfig {
    std::vector<Account> accounts;
    Bytes secret;  // 16 bytes
    uint16_t helloInterval = 60;
    uint32_t listSeq = 1;
    uint32_t listTime = 1700000000;
    uint16_t pageSize = 100;
    BuddyConfig buddy;
    GroupsConfig groups;
    AddBuddyConfig addbuddy;

    ServiceConfig();
    const Account* FindByUin(uint32_t uin) const;
    // An e-mail address (case-insensitive) or an account number's decimal text.
    const Account* FindByText(const std::string& text) const;
};

// Parses the text; on failure err names the line and the problem.
bool ParseServiceConfig(const std::string& text, ServiceConfig& out, std::string& err);
bool LoadServiceConfig(const std::string& path, ServiceConfig& out, std::string& err);

}  // namespace localsvc
