/*
 * Checks the reference-counted user, group, team and message records: their defaults, the
 * conversion of incoming values, deep copies and who frees what. A record starts with count 1 from
 * CreateInstance, AddRefRdLock adds one, and the last UnlockRelease frees it. Team lists and
 * message packets take over what is added to them and free it along with themselves. Several
 * ownership checks show up only as leaks or double frees under ASan, so the releases in the tests
 * must stay balanced.
 */
#include "engine/base/inforecords.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/textconv.h"
#include "tests/support/testsupport.h"

namespace {

// Constructing a string from a null pointer is not allowed, so a record without text is mapped to
// an empty string.
std::u16string U16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }

TEST(UserInfo, NewRecordDefaults) {
    tag_user_info* u = tag_user_info::CreateInstance();
    EXPECT_EQ(u->RefCount(), 1);
    EXPECT_EQ(u->nStatus, kUserStatusOffline);
    EXPECT_EQ(u->cGD, 255);
    EXPECT_EQ(u->cSYLL, 2);
    EXPECT_EQ(u->cIALL, 2);
    EXPECT_EQ(u->uUin, 0u);
    EXPECT_EQ(u->dwFLAG, 0u);
    EXPECT_TRUE(u->strNK.IsEmpty());
    EXPECT_TRUE(u->bufVASFLG.IsEmpty());
    // The return value is the count that remains. At 0 the record is gone and u must not be used
    // again.
    EXPECT_EQ(u->UnlockRelease(), 0);

    tag_user_info* v = nullptr;
    ASSERT_TRUE(tag_user_info::CreateInstance(&v));
    EXPECT_FALSE(tag_user_info::CreateInstance(nullptr));
    v->UnlockRelease();
}

TEST(UserInfo, DetailClamps) {
    tag_user_info u;
    struct Syll {
        uint8_t in, stored;
    };
    for (Syll c : {Syll{0, 0}, Syll{1, 1}, Syll{2, 2}, Syll{3, 2}, Syll{7, 2}, Syll{255, 2}}) {
        u.SetSyll(c.in);
        EXPECT_EQ(u.cSYLL, c.stored) << int(c.in);
    }

    struct Iall {
        std::string text;
        bool applied;
        uint8_t stored;
    };
    // The text must be exactly two bytes and the first one decides: 0, 3 and 4 are stored as they
    // are, while 5, 9 and A become 1. The last two rows have the wrong length and keep the 1 left
    // by the row before, so the order of rows matters.
    const Iall iall[] = {{"0x", true, 0}, {"3x", true, 3}, {std::string("4\0", 2), true, 4}, {"9x", true, 1},
                         {"5x", true, 1}, {"A ", true, 1}, {"3", false, 1}, {"333", false, 1}};
    for (const Iall& c : iall) {
        EXPECT_EQ(u.SetIallFromText(reinterpret_cast<const uint8_t*>(c.text.data()), uint32_t(c.text.size())),
                  c.applied)
            << c.text;
        EXPECT_EQ(u.cIALL, c.stored) << c.text;
    }

    struct Face {
        std::string text;
        int16_t face;
    };
    // The last byte is dropped before parsing, and the expected numbers fit a division by 3 that
    // rounds down: "3009" is read as 300 and gives 100, and 5 gives 1. A lone "x" leaves nothing
    // to parse and gives 0.
    const Face faces[] = {{std::string("300\0", 4), 100}, {"3009", 100}, {std::string("5\0", 2), 1}, {"x", 0}};
    for (const Face& c : faces) {
        ASSERT_TRUE(u.SetFaceFromText(reinterpret_cast<const uint8_t*>(c.text.data()), uint32_t(c.text.size())));
        EXPECT_EQ(u.sFI, c.face) << c.text;
    }
}

TEST(UserInfo, ServerValues) {
    tag_user_info u;
    // Sets all the kept bits plus bit 0, then sends zeros, to show that the server can clear bit 0
    // but not the others. The second half shows the reverse: it cannot set them either.
    u.dwFLAG = 0x40042080 | 0x00000001;
    u.SetFlagFromServer(0x00000000);
    EXPECT_EQ(u.dwFLAG, 0x40042080u);  // the kept bits stay, bit 0 comes from the server
    u.dwFLAG = 0;
    u.SetFlagFromServer(0xFFFFFFFF);
    EXPECT_EQ(u.dwFLAG, ~0x40042080u);

    u.SetGenderFromServer(0);
    EXPECT_EQ(u.cGD, 1);

    // The packed value splits into 0x07D0 = 2000, 0x0C = 12 and 0x1F = 31.
    u.SetBirthday(0x07D00C1F);
    EXPECT_EQ(u.wBHY, 2000);
    EXPECT_EQ(u.cBHM, 12);
    EXPECT_EQ(u.cBHD, 31);
}

TEST(UserInfo, CloneIsDeepAndFresh) {
    tag_user_info* u = tag_user_info::CreateInstance();
    u->uUin = 12345;
    u->strNK = "nick";
    SetStBuf(u->bufVASFLG, "\x01\x02", 2);
    // With the source at 2, a clone that copied the count would show 2 instead of 1. This is also
    // why u is released twice at the end.
    u->AddRefRdLock();  // count 2
    tag_user_info* c = u->Clone();
    EXPECT_EQ(c->RefCount(), 1);
    EXPECT_EQ(c->uUin, 12345u);
    EXPECT_EQ(U16(c->strNK), u"nick");
    ASSERT_EQ(c->bufVASFLG.dwLen, 2u);
    // Separate memory matters because both records free their own buffer.
    EXPECT_NE(c->bufVASFLG.pData, u->bufVASFLG.pData);
    u->strNK = "changed";
    EXPECT_EQ(U16(c->strNK), u"nick");
    c->UnlockRelease();
    u->UnlockRelease();
    u->UnlockRelease();
}

TEST(GroupInfo, DefaultsAndClone) {
    tag_group_info* g = tag_group_info::CreateInstance();
    EXPECT_EQ(g->cSAVEM, 1);
    EXPECT_EQ(g->uUIN, 0u);
    EXPECT_TRUE(g->setMembers.empty());
    g->setMembers = {3, 1, 2};
    g->strNAME = "group";
    tag_group_info* c = g->Clone();
    EXPECT_EQ(c->setMembers, (std::set<uint64_t>{1, 2, 3}));
    EXPECT_EQ(U16(c->strNAME), u"group");
    c->UnlockRelease();
    g->UnlockRelease();

    tag_group_mem_info* m = tag_group_mem_info::CreateInstance();
    EXPECT_EQ(m->cGD, 0);
    EXPECT_TRUE(m->strNK.IsEmpty());
    m->UnlockRelease();
}

TEST(TeamList, ReleasesEveryTeam) {
    tag_user_team_info* t1 = tag_user_team_info::CreateInstance();
    tag_user_team_info* t2 = tag_user_team_info::CreateInstance();
    t1->AddRefRdLock();  // ours stays after the list is gone
    tag_listuserteam* list = tag_listuserteam::CreateInstance();
    // Add takes over the caller's reference without raising the count. t1 had 2, so one survives
    // the list; t2 had only the one that the list now owns. The null entry is skipped.
    list->Add(t1);
    list->Add(t2);
    list->Add(nullptr);
    EXPECT_EQ(list->vTeams.size(), 2u);
    list->UnlockRelease();  // t2 freed (ASan would see a leak otherwise), t1 back to 1
    EXPECT_EQ(t1->RefCount(), 1);
    t1->UnlockRelease();
}

TEST(MsgPacket, NewPacketDefaults) {
    testsupport::ScopedManualClock clock(5000, 1700000123);
    ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
    EXPECT_EQ(p->dwKind, 0u);
    EXPECT_EQ(p->dwFlag, 1u);
    EXPECT_EQ(p->font.cSize, 10);
    EXPECT_EQ(p->font.cEffects, 0);
    EXPECT_EQ(p->font.cCharset, 134);
    EXPECT_EQ(p->font.cPitch, 2);
    EXPECT_EQ(p->font.dwTime, 1700000123u);
    EXPECT_LE(p->font.dwMsgNo, 0x7FFFu);
    // Time fills the upper 32 bits and the message number the lower ones. The cast comes before
    // the shift because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(p->GetMsgId(), uint64_t(1700000123u) << 32 | p->font.dwMsgNo);
    // The default face is SimSun as its code page 936 name reads.
    tag_st_stru16 simsun;
    ASSERT_TRUE(StringGBK2UTF8("\xCB\xCE\xCC\xE5", 4, simsun));
    EXPECT_EQ(U16(p->font.strName), U16(simsun));
    EXPECT_TRUE(p->arElems.empty());
    p->UnlockRelease();
}

TEST(MsgPacket, ElementDefaultsAndOwnership) {
    ZRMSG::tagMsgPacket* p = nullptr;
    ASSERT_TRUE(ZRMSG::tagMsgPacket::CreateInstance(&p));
    auto* text = new tag_msg_elem_text;
    text->strText = "hi";
    p->AddElem(text);
    // Elements are added in the order of their kind numbers, so index i holds kind i + 1. The
    // static casts below depend on that: index 3 must be the pic and index 5 the grouppic.
    p->AddElem(new tag_msg_elem_sysface);
    p->AddElem(new tag_msg_elem_basepic);
    p->AddElem(new tag_msg_elem_pic);
    p->AddElem(new tag_msg_elem_offlinepic);
    auto* gp = new tag_msg_elem_grouppic;
    SetStBuf(gp->bufKey, "key", 3);
    p->AddElem(gp);
    p->AddElem(new tag_msg_elem_talk);
    p->AddElem(new tag_msg_elem_shake);
    p->AddElem(new tag_msg_elem_file);
    p->AddElem(nullptr);
    ASSERT_EQ(p->arElems.size(), 9u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(p->arElems[i]->dwKind, i + 1);

    auto* pic = static_cast<tag_msg_elem_pic*>(p->arElems[3]);
    EXPECT_EQ(pic->dwPicType, 2u);
    EXPECT_EQ(pic->dwValue, 0u);
    auto* group = static_cast<tag_msg_elem_grouppic*>(p->arElems[5]);
    EXPECT_EQ(group->dwPicType, 99u);
    EXPECT_EQ(group->dwUploaded, 1u);
    EXPECT_EQ(group->dwValue2, 0u);

    tag_msg_elem* copy = group->Clone();
    EXPECT_EQ(copy->dwKind, uint32_t(MSG_ELEM_GROUPPIC));
    EXPECT_EQ(static_cast<tag_msg_elem_grouppic*>(copy)->bufKey.dwLen, 3u);
    // The clone belongs to the caller, not to the packet, so releasing p would not free it.
    delete copy;
    p->UnlockRelease();  // frees every element (ASan checks)
}

}  // namespace
