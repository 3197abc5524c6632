/*
 * Boots the platform from a description file in a temporary folder and checks what is then
 * available: mounted names, strings, cores, services, configurations and object creation. The
 * fixture writes the install root, runs the four boot calls in order before each test and takes
 * the result down afterwards, because that state is reached through static calls and would
 * otherwise carry over to the next test. The configuration test follows values from a section
 * through the services to the file on disk and back. The last two tests work without the fixture,
 * one on description text alone and one on a boot whose description is missing.
 */
#include "platform/baselib/core.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/baselib/config.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/stringbundle.h"
#include "platform/baselib/zrlog.h"
#include "platform/os/atomicfile.h"
#include "tests/platform/baselib/testutil.h"

namespace {

// Only the description is read from here; the fixture writes the other files of the root itself,
// so the tests don't depend on the contents of the real skin.
const std::string kSkin = CAMVALE_SKIN_DIR;

// An install root made of the repository's platform description and a
// minimal skin, with the user's data folder in the same temporary folder.
class PlatformBootTest : public ::testing::Test {
protected:
    // The data folder is redirected before the first boot call, so that settings land in the
    // temporary folder and not in the user's own. A failed assertion here also keeps the test body
    // from running on a half-booted platform.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ZRLog_SetFile(dir / "log.txt");
        std::string tpc;
        ASSERT_TRUE(os::ReadWholeFile(kSkin + "/Camvale.tpc", tpc));
        dir.Write("root/Camvale.tpc", tpc);
        dir.Write("root/layouts/Camvale.xml", "<Camvale/>");
        // The mixed case of the names on disk matters: the lookups below write them in other cases
        // and expect the spelling used here.
        dir.Write("root/images/Head/1_100.gif", "gif");
        dir.Write("root/strings/platform.strings", "PROD_NAME=Camvale\n");
        dir.Write("root/sounds/GAudio_Call.wav", "RIFF");
        // The description has to be loaded before the file systems are mounted from it; strings
        // and configurations come after the mounts.
        ASSERT_TRUE(SUCCEEDED(Util::CoreCenter::InitPlatform(CZRStringW::FromUtf8(dir / "root/Camvale.tpc"))));
        ASSERT_TRUE(SUCCEEDED(Util::Boot::InitPlatformFileSystem()));
        ASSERT_TRUE(SUCCEEDED(Util::Boot::InitPlatformI18NConfig()));
        ASSERT_TRUE(SUCCEEDED(Util::Boot::InitPlatformCoreConfig()));
    }
    void TearDown() override {
        // The temporary folder is a member and is deleted only after this, so nothing stays
        // mounted on a folder that is gone.
        Util::Misc::OnExitCoreCenter();
        FS::UnmountAll();
    }
    std::string Resolve(const char16_t* p) { return FS::ConvertToPureFile(p).ToUtf8(); }
    basetest::TempDir dir;
};

// Two names may share a folder, as theme and platformtheme do. A part of a name may also have a
// folder of its own: platform:Misc leads to root/sounds, while platform:layouts has no such entry
// and is looked up under the root.
TEST_F(PlatformBootTest, TheDescriptionMountsTheSkinAndTheDataFolders) {
    const std::string data = dir / "data/Halvora/Camvale/";
    EXPECT_EQ(Resolve(u"platformlyml:camvale.xml"), dir / "root/layouts/Camvale.xml");
    EXPECT_EQ(Resolve(u"theme:head\\1_100.GIF"), dir / "root/images/Head/1_100.gif");
    EXPECT_EQ(Resolve(u"platformtheme:Head\\1_100.gif"), dir / "root/images/Head/1_100.gif");
    EXPECT_EQ(Resolve(u"platform:Misc\\GAudio_Call.wav"), dir / "root/sounds/GAudio_Call.wav");
    EXPECT_EQ(Resolve(u"platform:misc\\gaudio_call.WAV"), dir / "root/sounds/GAudio_Call.wav");
    EXPECT_EQ(Resolve(u"platform:Misc\\"), dir / "root/sounds/");
    EXPECT_EQ(Resolve(u"platform:Misc\\..\\layouts\\Camvale.xml"), "");  // the part's folder is its root
    EXPECT_EQ(Resolve(u"platform:layouts\\Camvale.xml"), dir / "root/layouts/Camvale.xml");
    // Nothing has written this file yet; a name resolves whether or not its file exists, which is
    // what lets a first save find its place.
    EXPECT_EQ(Resolve(u"Setting:SysCloseConfig.cfg"), data + "Config/SysCloseConfig.cfg");
    EXPECT_EQ(Resolve(u"MicAndVideoDev:x.cfg"), data + "Config/x.cfg");
    EXPECT_EQ(Resolve(u"OSRoot:/etc/hostname"), "/etc/hostname");
    EXPECT_EQ(std::u16string(ZRStringBundle::LoadStringW(u"platform:PROD_NAME")), u"Camvale");
}

// Cores are found by name in any case, and PLATFORM gives the same object as the direct getter,
// not a second one. A name is unknown until it is registered.
TEST_F(PlatformBootTest, ThePlatformCoreNamesItselfAndItsRoot) {
    zr::ComPtr<IZRCore> core;
    ASSERT_TRUE(SUCCEEDED(Util::Core::GetPlatformCore(&core)));
    CZRBSTR name, root;
    ASSERT_TRUE(SUCCEEDED(core->GetComponentName(&name)));
    ASSERT_TRUE(SUCCEEDED(core->GetRootFolder(&root)));
    EXPECT_EQ(name.ToString(), u"platform");
    EXPECT_EQ(root.ToString().ToUtf8(), dir / "root/");
    EXPECT_EQ(Util::Core::GetPlatformCoreName(), u"platform");
    zr::ComPtr<IZRCore> named;
    EXPECT_TRUE(SUCCEEDED(Util::CoreCenter::GetCore(u"PLATFORM", &named)));
    EXPECT_EQ(named.Get(), core.Get());
    EXPECT_FALSE(SUCCEEDED(Util::CoreCenter::GetCore(u"other", &named)));
    ASSERT_TRUE(SUCCEEDED(Util::CoreCenter::RegisterCore(u"other", u"/opt/other")));
    ASSERT_TRUE(SUCCEEDED(Util::CoreCenter::GetCore(u"other", &named)));
    ASSERT_TRUE(SUCCEEDED(named->GetRootFolder(&root)));
    // The root was registered without a final slash and comes back with one, so callers can append
    // a relative path directly.
    EXPECT_EQ(root.ToString(), u"/opt/other/");
}

// What the settings of the main window do: write through the services, then
// read back through a fresh open.
TEST_F(PlatformBootTest, ConfigurationsAreWrittenAndReadThroughTheServices) {
    zr::ComPtr<IZRFileSystemService> fs;
    zr::ComPtr<IZRConfigService> config;
    ASSERT_TRUE(SUCCEEDED(Util::Core::GetService(SID_ZRFileSystemService, reinterpret_cast<void**>(&fs))));
    ASSERT_TRUE(SUCCEEDED(Util::Core::GetService(SID_ZRConfigService, reinterpret_cast<void**>(&config))));
    // Selecting the file system decides where the plain configuration names below are kept:
    // SysCloseConfig becomes SysCloseConfig.cfg in the folder of Setting.
    ASSERT_TRUE(SUCCEEDED(fs->SelectFileSystem(u"Setting", u"Setting")));
    {
        zr::ComPtr<IZRConfig> c;
        ASSERT_TRUE(SUCCEEDED(config->OpenConfig(u"SysCloseConfig", 0, 1, &c)));
        zr::ComPtr<IZRConfigSection> s;
        EXPECT_FALSE(SUCCEEDED(c->OpenSection(u"CloseType", &s)));  // first start: nothing yet
        ASSERT_TRUE(SUCCEEDED(c->CreateSection(u"CloseType", &s)));
        ASSERT_TRUE(SUCCEEDED(s->SetInt(u"IsRemind", 0)));
        ASSERT_TRUE(SUCCEEDED(s->SetInt(u"IsExit", 1)));
        // The file is read straight from disk next, so the values must have been written by the
        // end of this call.
        ASSERT_TRUE(SUCCEEDED(config->EndConfigAccess()));
    }
    std::string text;
    ASSERT_TRUE(os::ReadWholeFile(dir / "data/Halvora/Camvale/Config/SysCloseConfig.cfg", text));
    // IsRemind was set first but IsExit stands first in the file: the keys are written in sorted
    // order, not in the order of the calls.
    EXPECT_NE(text.find("[CloseType]\nIsExit=1\nIsRemind=0\n"), std::string::npos) << text;
    {
        zr::ComPtr<IZRConfig> c;
        ASSERT_TRUE(SUCCEEDED(config->OpenConfig(u"SysCloseConfig", 0, 1, &c)));
        zr::ComPtr<IZRConfigSection> s;
        ASSERT_TRUE(SUCCEEDED(c->OpenSection(u"CloseType", &s)));
        // Starts at a value that was never stored, so a read that succeeds without filling it in
        // would show.
        int32_t v = -1;
        ASSERT_TRUE(SUCCEEDED(s->GetInt(u"IsExit", &v)));
        EXPECT_EQ(v, 1);
        EXPECT_FALSE(SUCCEEDED(s->GetInt(u"Missing", &v)));
        // A configuration's own values, saved at once.
        ASSERT_TRUE(SUCCEEDED(c->SetInt(u"LastLoginPubno", 1234)));
        // The first save has a change to write; the second has none and says so with S_FALSE. Both
        // are success codes, so SUCCEEDED could not tell them apart.
        EXPECT_EQ(c->Save(), S_OK);
        EXPECT_EQ(c->Save(), S_FALSE);
        config->EndConfigAccess();
    }
    zr::ComPtr<IZRConfig> bad;
    // A configuration name is not a path: one that climbs out of the folder is refused as a bad
    // argument before anything is opened.
    EXPECT_EQ(config->OpenConfig(u"../escape", 0, 1, &bad), E_INVALIDARG);
    EXPECT_FALSE(SUCCEEDED(fs->SelectFileSystem(u"NotMounted", u"NotMounted")));
}

// Objects are created in three ways here: from a class built in under a library name, from a
// library file, and from a factory registered at run time.
TEST_F(PlatformBootTest, ObjectsComeFromRegisteredClassesAndFromLibraries) {
    // The platform core is a class of the built-in base library.
    zr::ComPtr<IZRCore> core;
    ASSERT_TRUE(SUCCEEDED(Util::Com::CreateObjectFromDllFile(u"Ardel.dll", CLSID_ZRPlatformCore, IID_IZRCore,
                                                             reinterpret_cast<void**>(&core))));
    EXPECT_EQ(Util::Core::GetPlatformCoreName(), u"platform");

    // A library file loaded with dlopen.
    const zr::CLSID clsid = zr::MakeGuid("{11111111-2222-3333-4444-555555555555}");
    const zr::IID iid = zr::MakeGuid("{66666666-7777-8888-9999-AAAAAAAAAAAA}");
    zr::ComPtr<zr::IUnknown> obj;
    ASSERT_TRUE(SUCCEEDED(Util::Com::CreateObjectFromDllFile(CZRStringW::FromUtf8(CAMVALE_TESTCOM), clsid, iid,
                                                             reinterpret_cast<void**>(&obj))));
    EXPECT_TRUE(obj);
    // The library stays while an object of it lives.
    const CZRStringW lib = CZRStringW::FromUtf8(CAMVALE_TESTCOM);
    // S_FALSE means the library is still in use and stays loaded. Once the only object is released
    // the same call unloads it, and a further call on the unloaded library still gives S_OK, so
    // repeating it does no harm.
    EXPECT_EQ(Util::Com::FreeLibraryIfUnused(lib), S_FALSE);
    EXPECT_TRUE(Util::Com::IsLibraryLoaded(lib));
    obj.Reset();
    EXPECT_EQ(Util::Com::FreeLibraryIfUnused(lib), S_OK);
    EXPECT_FALSE(Util::Com::IsLibraryLoaded(lib));
    EXPECT_EQ(Util::Com::FreeLibraryIfUnused(lib), S_OK);
    zr::ComPtr<zr::IUnknown> none;
    // The library exists but is asked for a class id it doesn't have, here the interface id. That
    // gives the same E_FAIL as a missing library, while a null result pointer gives E_INVALIDARG.
    EXPECT_EQ(Util::Com::CreateObjectFromDllFile(CZRStringW::FromUtf8(CAMVALE_TESTCOM), iid, iid,
                                                 reinterpret_cast<void**>(&none)),
              E_FAIL);
    EXPECT_EQ(Util::Com::CreateObjectFromDllFile(u"Missing.dll", clsid, iid, reinterpret_cast<void**>(&none)), E_FAIL);
    EXPECT_EQ(Util::Com::CreateObjectFromDllFile(u"Missing.dll", clsid, iid, nullptr), E_INVALIDARG);
    // Library names are written the Windows way and mapped to the file beside the executable:
    // Velmo.dll becomes Velmo.so in that folder.
    EXPECT_EQ(Util::Com::LibraryPath("Velmo.dll"), Util::Sys::GetExeDir().ToUtf8() + "Velmo.so");

    // A class registered with the platform core.
    const zr::CLSID mine = zr::MakeGuid("{4FF1A1C0-C91E-4322-A068-77DA38B1C3D4}");
    // The factory answers with the platform core. QueryInterface adds the reference that the
    // caller will own, so the local pointer can release its own on return.
    Util::Com::RegisterClass(mine, [](zr::IUnknown*, const zr::IID& want, void** out) -> HRESULT {
        zr::ComPtr<IZRCore> c;
        Util::Core::GetPlatformCore(&c);
        return c->QueryInterface(want, out);
    });
    zr::ComPtr<IZRCore> made;
    EXPECT_TRUE(Util::Core::CreateObject(mine, IID_IZRCore, reinterpret_cast<void**>(&made)));
    // This class was created from its library file above, but it was never registered, and
    // CreateObject does not find it.
    EXPECT_FALSE(Util::Core::CreateObject(clsid, IID_IZRCore, reinterpret_cast<void**>(&made)));
}

// The refused texts are a section header without its bracket, an entry without an equals sign and
// a folder that climbs out of the root.
TEST(PlatformDescription, MalformedLinesAndFoldersOutsideTheRootAreRefused) {
    PlatformDescription d;
    std::string error;
    EXPECT_FALSE(ParsePlatformDescription("[filesystems\n", "/r", "/d", d, &error));
    EXPECT_FALSE(ParsePlatformDescription("[filesystems]\ntheme\n", "/r", "/d", d, &error));
    EXPECT_FALSE(ParsePlatformDescription("[filesystems]\ntheme=../images\n", "/r", "/d", d, &error));
    // Names and folders are normalised: theme: loses its colon, images\x becomes /r/images/x, and
    // @data/Config under /d/ becomes /d/Config without a double slash. The entry platform/Misc is
    // counted as an alias, so only two file systems remain.
    ASSERT_TRUE(ParsePlatformDescription("[platform]\ncomponent=platform\n[filesystems]\ntheme:=images\\x\n"
                                         "Setting=@data/Config\nplatform/Misc=sounds\n",
                                         "/r", "/d/", d, &error));
    ASSERT_EQ(d.fileSystems.size(), 2u);
    EXPECT_EQ(d.fileSystems[0], (std::pair<std::string, std::string>{"theme", "/r/images/x"}));
    EXPECT_EQ(d.fileSystems[1], (std::pair<std::string, std::string>{"Setting", "/d/Config"}));
    ASSERT_EQ(d.aliases.size(), 1u);
    EXPECT_EQ(d.aliases[0], (PlatformDescription::Alias{"platform", "Misc", "/r/sounds"}));
}

// A boot without a description reports the failure, yet the next step still succeeds and mounts
// OSRoot, so absolute paths keep working.
TEST(PlatformBoot, AMissingDescriptionFailsAndLeavesTheDefaults) {
    basetest::TempDir dir;
    ZRLog_SetFile(dir / "log.txt");
    EXPECT_EQ(Util::CoreCenter::InitPlatform(u"/nonexistent/Camvale.tpc"), E_FAIL);
    EXPECT_TRUE(SUCCEEDED(Util::Boot::InitPlatformFileSystem()));
    EXPECT_TRUE(FS::IsFileSystemExist(u"OSRoot"));
    // S_FALSE stands for nothing to do, as no hook is set yet. With a hook the result is the
    // hook's own, and one call runs it once.
    EXPECT_EQ(Util::Boot::InitPlatformHVConfig(), S_FALSE);
    int ran = 0;
    Util::Boot::SetHVConfigHook([&] {
        ++ran;
        return S_OK;
    });
    EXPECT_EQ(Util::Boot::InitPlatformHVConfig(), S_OK);
    EXPECT_EQ(ran, 1);
}

}  // namespace
