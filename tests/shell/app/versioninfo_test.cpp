// The version file: containers and payloads that read, and those refused,
// as a table; the shared key of key types 2 and 3 comes from the settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/base/tea.h"
#include "platform/os/settings.h"
#include "platform/baselib/stringbundle.h"
#include "shell/app/VersionInfo.h"
#include "tests/support/platform.h"

namespace {

// Builds version files, some sound and some damaged on purpose, and checks what the reader makes
// of them. The table test hands bytes straight to ParseVersionInfo with the default shared key.
// The later tests write files to a temporary folder and go through ReadVersionInfoFile, whose
// result they fetch with VersionInfo_GetBuildNumber or GetVersionInfo. Sample gives its fields
// differing values, so that two fields swapped on the way through building and parsing show up.
tagVersionInfo Sample(uint8_t major, uint8_t minor) {
    tagVersionInfo r;
    r.cMajor = major;
    r.cMinor = minor;
    r.cVer3 = 7;
    r.cVer4 = 9;
    r.dwBuildNumber = 1234;
    r.dwSecondNumber = 42;
    r.strVersionText = u"$PRODNAME$ 2.0";
    r.strSecondText = u"second";
    r.dwExtra1 = 0x01020304;
    r.dwExtra2 = 0x00007000;
    r.strThirdText = u"third";
    return r;
}

// The bytes 1 to 16. Key type 1 files carry it and read under whatever shared key is passed; for
// types 2 and 3 it is a wrong key until the settings make it the shared one.
const VersionKey kOwnKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Bytes 0 and 1 are the version, 25.73. The numbers 1 and 2 follow at offsets 4 and 8, low byte
// first, and the last four bytes are the two texts' zero lengths, the first at offset 12.
std::vector<uint8_t> Payload16() {
    // Numbers and two empty texts: exactly 16 bytes.
    return {25, 73, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
}

struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool ok;
    uint32_t extra1;  // expected when ok
    const char16_t* third;
};

std::vector<Case> Cases() {
    // The default key and not the one from the settings, so the table does not depend on a store;
    // the loop that parses the cases passes the same key.
    const VersionKey shared = GetDefaultVersionInfoKey();
    std::vector<Case> c;
    // The sample's own extra value is 0x01020304, so 0x00010101 with an empty third text shows
    // that the extra values were not read from the file.
    c.push_back({"key type 1 carries its key", BuildVersionInfoFile(Sample(2, 0), 1, kOwnKey, false), true,
                 0x00010101, u""});
    c.push_back({"key type 2 uses the shared key", BuildVersionInfoFile(Sample(2, 0), 2, shared, false), true,
                 0x00010101, u""});
    c.push_back({"key type 3 uses the shared key", BuildVersionInfoFile(Sample(2, 0), 3, shared, false), true,
                 0x00010101, u""});
    // Its eight extra bytes are then read as the third text's length, which does not fit.
    c.push_back({"version 25.73 never reads the extra values", BuildVersionInfoFile(Sample(25, 73), 1, kOwnKey, true),
                 true, 0x00010101, u""});
    c.push_back({"version 25.74 reads them", BuildVersionInfoFile(Sample(25, 74), 1, kOwnKey, true), true, 0x01020304,
                 u"third"});
    c.push_back({"a payload of 16 bytes with empty texts", WrapVersionInfoPayload(Payload16(), 1, kOwnKey), true,
                 0x00010101, u""});
    // One byte less than the payload accepted above, so the two cases hold the boundary from both
    // sides.
    std::vector<uint8_t> p15 = Payload16();
    p15.pop_back();
    c.push_back({"a payload of 15 bytes", WrapVersionInfoPayload(p15, 1, kOwnKey), false, 0, nullptr});
    std::vector<uint8_t> longText = Payload16();
    longText[12] = 40;  // the first text claims 40 bytes
    c.push_back({"a text that does not fit", WrapVersionInfoPayload(longText, 1, kOwnKey), false, 0, nullptr});
    std::vector<uint8_t> word = BuildVersionInfoFile(Sample(2, 0), 1, kOwnKey, false);
    // The format word stands at offset 0 and the key type at offset 2, both outside the encrypted
    // part, so changing one byte there tests that check alone.
    word[0] = 1;
    c.push_back({"format word not 0", word, false, 0, nullptr});
    // Built under the right shared key, which leaves the altered type as the only reason to refuse
    // it.
    std::vector<uint8_t> type = BuildVersionInfoFile(Sample(2, 0), 2, shared, false);
    type[2] = 4;
    c.push_back({"unknown key type", type, false, 0, nullptr});
    c.push_back({"key type 2 under another key", BuildVersionInfoFile(Sample(2, 0), 2, kOwnKey, false), false, 0,
                 nullptr});
    std::vector<uint8_t> cut = BuildVersionInfoFile(Sample(2, 0), 1, kOwnKey, false);
    cut.resize(cut.size() - 3);
    c.push_back({"a short second block", cut, false, 0, nullptr});
    std::vector<uint8_t> flipped = BuildVersionInfoFile(Sample(2, 0), 1, kOwnKey, false);
    // XOR with a nonzero value is sure to change the byte. The size stays right, so the refusal
    // has to come from the content and not from a length.
    flipped.back() ^= 0x55;
    c.push_back({"a corrupt cipher block", flipped, false, 0, nullptr});
    c.push_back({"an empty file", {}, false, 0, nullptr});
    return c;
}

TEST(VersionInfo, ContainersAndPayloads) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        tagVersionInfo rec;
        ASSERT_EQ(ParseVersionInfo(c.file, GetDefaultVersionInfoKey(), rec), c.ok);
        // Refused cases have a null third text, and building a std::u16string from a null pointer
        // is undefined, so the loop must go on before the comparison.
        if (!c.ok) continue;
        EXPECT_EQ(rec.dwExtra1, c.extra1);
        EXPECT_EQ(rec.strThirdText.Str(), std::u16string(c.third));
    }
}

TEST(VersionInfo, FieldsOfAFullFile) {
    tagVersionInfo rec;
    ASSERT_TRUE(ParseVersionInfo(BuildVersionInfoFile(Sample(25, 74), 1, kOwnKey, true), VersionKey{}, rec));
    EXPECT_EQ(rec.cMajor, 25);
    EXPECT_EQ(rec.cMinor, 74);
    EXPECT_EQ(rec.cVer3, 7);
    EXPECT_EQ(rec.cVer4, 9);
    EXPECT_EQ(rec.dwBuildNumber, 1234u);
    EXPECT_EQ(rec.dwSecondNumber, 42u);
    EXPECT_EQ(rec.strVersionText.Str(), u"$PRODNAME$ 2.0");
    EXPECT_EQ(rec.strSecondText.Str(), u"second");
    EXPECT_EQ(rec.dwExtra2, 0x00007000u);
}

// The record is filled while parsing goes on, not only on success: after a refusal it still holds
// 25, 1 and 2 from the payload. Callers must therefore go by the return value, not by the record's
// contents.
TEST(VersionInfo, NumbersAreKeptWhenTheTextsFail) {
    std::vector<uint8_t> p = Payload16();
    p[12] = 40;
    tagVersionInfo rec;
    EXPECT_FALSE(ParseVersionInfo(WrapVersionInfoPayload(p, 1, kOwnKey), VersionKey{}, rec));
    EXPECT_EQ(rec.cMajor, 25);
    EXPECT_EQ(rec.dwBuildNumber, 1u);
    EXPECT_EQ(rec.dwSecondNumber, 2u);
}

// The shared key is a setting of the user's store; the built-in value is its default.
TEST(VersionInfo, SharedKeyComesFromTheSettings) {
    // The first check needs a store without this setting, hence a fresh configuration folder. The
    // variable outlasts the test, so the tests that read files set it again for themselves.
    testsupport::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(GetVersionInfoKey(), GetDefaultVersionInfoKey());
    ASSERT_TRUE(os::SettingsStore::User().SetString(os::settings_keys::kProduct, "VersionInfoKey",
                                                    "0102030405060708090a0b0c0d0e0f10", true));
    EXPECT_EQ(GetVersionInfoKey(), kOwnKey);

    const std::string file = dir.File("vi.dat");
    // Opening truncates the earlier file, and the stream closes when the lambda returns, so the
    // read that follows sees the whole new content.
    auto write = [&](const std::vector<uint8_t>& bytes) {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    // The table refuses this very combination; here it reads because the setting has replaced the
    // shared key. The default key fails in turn for the type 3 file below.
    write(BuildVersionInfoFile(Sample(2, 0), 2, kOwnKey, false));
    EXPECT_TRUE(ReadVersionInfoFile(file));
    EXPECT_EQ(VersionInfo_GetBuildNumber(), 1234u);
    write(BuildVersionInfoFile(Sample(2, 0), 3, GetDefaultVersionInfoKey(), false));
    EXPECT_FALSE(ReadVersionInfoFile(file));

    // A malformed setting falls back to the default.
    ASSERT_TRUE(os::SettingsStore::User().SetString(os::settings_keys::kProduct, "VersionInfoKey", "xyz"));
    EXPECT_EQ(GetVersionInfoKey(), GetDefaultVersionInfoKey());
}

TEST(VersionInfo, FilesOverTheLimitAndMissingFilesAreRefused) {
    testsupport::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_FALSE(ReadVersionInfoFile(dir.File("none.dat")));
    std::vector<uint8_t> f = BuildVersionInfoFile(Sample(2, 0), 1, kOwnKey, false);
    // Both rounds pad the same good file, one to exactly the limit and one a byte over it, so size
    // alone decides the result.
    for (size_t size : {size_t(kVersionInfoMaxSize), size_t(kVersionInfoMaxSize) + 1}) {
        std::vector<uint8_t> padded = f;
        padded.resize(size, 0);  // trailing bytes after the blocks are not read
        std::ofstream out(dir.File("vi.dat"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
        // Closed before reading, as buffered bytes might otherwise not be in the file yet.
        out.close();
        EXPECT_EQ(ReadVersionInfoFile(dir.File("vi.dat")), size <= kVersionInfoMaxSize) << size;
    }
}

}  // namespace

namespace {

TEST(VersionInfo, TheVersionTextNamesTheProduct) {
    testsupport::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    // The bundle has to be loaded before the file is read, since it supplies the name put in place
    // of $PRODNAME$. ParseVersionInfo by itself leaves the placeholder standing, as
    // FieldsOfAFullFile expects.
    ASSERT_TRUE(ZRStringBundle::LoadBundleFile("platform", std::string(CAMVALE_SOURCE_DIR) +
                                                               "/skin/strings/platform.strings"));
    tagVersionInfo in;
    in.strVersionText = u"$PRODNAME$ 25.74";
    std::vector<uint8_t> f = BuildVersionInfoFile(in, 1, kOwnKey, false);
    std::ofstream(dir.File("vi.dat"), std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                              std::streamsize(f.size()));
    ASSERT_TRUE(ReadVersionInfoFile(dir.File("vi.dat")));
    tagVersionInfo out;
    GetVersionInfo(out);
    EXPECT_EQ(out.strVersionText.Str(), u"Camvale 25.74");
}

}  // namespace
