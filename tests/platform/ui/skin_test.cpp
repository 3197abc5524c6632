// The skin: every layout the shell opens loads, and holds every element the
// shell looks up (with the kind it asks for); the images, styles and texts it
// names exist.
#include <fstream>

#include "ui_testing.h"

namespace {

using namespace uitest;

// Walks tables of names and asks the toolkit for each one, by building layouts, looking up
// elements and styles, decoding images and reading strings. The toolkit's own lookup calls are
// used rather than a parse of the skin's files, so path resolution and layout loading are tested
// on the way. Checks inside the loops name the entry that failed. An ASSERT stands where the
// following lines need the pointer, and an EXPECT where the loop can go on to report further gaps.
struct LayoutCase {
    const char* ref;
    std::vector<std::string> names;
};

// A reference names the layout file before the bar and the layout inside it after the bar. An
// empty name list, as for ContactNodeCtrlFrame, still checks that the layout loads. An element
// renamed in a layout needs the same change here.
const LayoutCase kLayouts[] = {
    {"platformlyml:Camvale.xml|MainWnd",
     {"HeadImage", "NickName", "Account", "PersonalInfo", "ToolBarFrame", "ContactList", "TabCtrl", "TabPageContainer",
      "TB_Contact", "TB_History", "AVLocalRoundHeadImage", "AVLocalNickName", "VideoCallingFrame", "InvitingText",
      "NickNameText", "RoundHeadImage", "AcceptAndReject", "Accept", "Reject", "Cancel", "PeerCallPrompt1",
      "PeerCallPrompt2", "Setting", "LocalVideoFrame", "RemoteVideoFrame", "LocalVideoRegion", "RemoteVideoRegion",
      "AVLocalRoundHeadFrame", "AVPromptFrame", "AVClosedFrame", "AVRoundHeadImage", "AVRemoteNickName", "AVClosedText",
      "VideoControlBar", "Hangup", "MicVolumn", "SpeakerVolumn", "FullScreen", "ClientRegion", "Minimize", "Close",
      "AudioDetect", "CameraSwitch", "LocalCameraWarnRichStatic", "TitleBar", "Title", "Icon", "TitleText"}},
    {"platformlyml:Camvale.xml|LoginWnd",
     {"YloNumber", "YloPassword", "ShowPassword", "RememberPwd", "AutoLogin", "headimage", "minimize", "close",
      "NewAccount", "GetbackPwd", "Login"}},
    {"platformlyml:Camvale.xml|BsSettingWnd",
     {"AutoStart", "AutoLogin", "SettingSure", "SetwndClose", "FeedBkPlm", "UseHelp", "About", "SwhUser", "ExitApp"}},
    {"platformlyml:Camvale.xml|AboutDlg", {"VersionInfo", "btnOK", "AboutDlgClose", "YloWebsite"}},
    {"platformlyml:Camvale.xml|ExitAppWnd",
     {"ExitType", "ExitApp", "Minsize_NoExit", "NoRemind", "Btn_OK", "Btn_Cancel", "ExitwndClose"}},
    {"platformlyml:Camvale.xml|PwdErrWnd", {"BtnSure", "PwdErrWndClose", "GetbackPwd", "ClickHere"}},
    {"platformlyml:Camvale.xml|RunningTipWnd", {"OpenMainpanel", "close"}},
    {"platformlyml:Camvale.xml|RemarkWnd", {"HeadImage", "NickName", "RemarkName", "BtnOK", "BtnCancel", "RemarkWndClose"}},
    {"platformlyml:Camvale.xml|ValidateWnd",
     {"ValidateCode", "ValidateImage", "ViewlgnLoc", "SetPwdProt", "NextImage", "BtnSure", "ValidateWndClose"}},
    {"platformlyml:Camvale.xml|AudioTestWnd",
     {"progressbar", "AudioDev", "OkBtn", "CancelBtn", "AuTestWndCls", "PlaySound", "Autestitle", "DevListStatic",
      "OperationTip", "SucessPrompt", "FailPrompt", "LsTestTip"}},
    {"platformlyml:Camvale.xml|ContactNodeCtrlFrame", {}},
    {"platformlyml:DeleteLoginAccountFrame.xml|DeleteAccount_Wnd",
     {"RBGroupDelAccount", "RBDelAccount", "RBDelAccountAllMsg", "Btn_OK", "Btn_Cancel", "DelAccountWndClose"}},
    {"platformlyml:MsgBoxEx.xml|MsgBoxEx",
     {"ImageStatic", "TextContainer", "TextStatic", "CheckButton", "BottomLeftLink", "Btn_1", "Btn_2", "Btn_3", "Bkgframe"}},
    {"platformlyml:ReconnectTip.xml|ReconnectTip",
     {"OutFrame", "Detail", "Reconnect", "Cancel", "CloseBtn", "linkItemReconnect", "linkItemCancel"}},
};

// Adds nothing to the shared fixture; the derived class gives these tests their own suite name.
class Skin : public UiTest {};

TEST_F(Skin, EveryLayoutLoadsWithEveryElementTheShellLooksUp) {
    for (auto& c : kLayouts) {
        ui::Ref<ui::Element> e = ui::CreateFromLayout(c.ref);
        // A layout that does not load ends the test here, because the lookups below go through
        // this pointer. The layouts after it in the table are then not tried in that run.
        ASSERT_TRUE(e) << c.ref;
        // A missing name does not stop the loop, so one run lists all the names that a layout
        // lacks.
        for (auto& n : c.names) EXPECT_NE(e->FindChild(n), nullptr) << c.ref << " lacks " << n;
        // The root may be a plain element instead of a window. Asking IsWindowed first is what
        // makes the cast to Window valid.
        if (e->IsWindowed()) static_cast<ui::Window*>(e.get())->Close();
    }
}

// The lookup test accepts an element of any kind under the right name. This one also pins the
// kind, since code that casts a found element to, say, an edit or a combo depends on it.
TEST_F(Skin, ElementsHaveTheKindsTheShellAsksFor) {
    struct KindCase {
        const char* ref;
        const char* name;
        const char* kind;
    } cases[] = {
        {"platformlyml:Camvale.xml|MainWnd", "TabCtrl", "tabctrl"},
        {"platformlyml:Camvale.xml|MainWnd", "TB_History", "tabbutton"},
        {"platformlyml:Camvale.xml|MainWnd", "MicVolumn", "progress"},
        {"platformlyml:Camvale.xml|MainWnd", "SpeakerVolumn", "slider"},
        {"platformlyml:Camvale.xml|MainWnd", "FullScreen", "check"},
        {"platformlyml:Camvale.xml|MainWnd", "LocalCameraWarnRichStatic", "richtext"},
        {"platformlyml:Camvale.xml|MainWnd", "CameraSwitch", "button"},
        {"platformlyml:Camvale.xml|MainWnd", "NickName", "text"},
        {"platformlyml:Camvale.xml|LoginWnd", "YloNumber", "combo"},
        {"platformlyml:Camvale.xml|LoginWnd", "YloPassword", "edit"},
        {"platformlyml:Camvale.xml|LoginWnd", "RememberPwd", "check"},
        {"platformlyml:Camvale.xml|RemarkWnd", "RemarkName", "edit"},
        {"platformlyml:Camvale.xml|ValidateWnd", "ValidateImage", "image"},
        {"platformlyml:Camvale.xml|ExitAppWnd", "ExitType", "radiogroup"},
        {"platformlyml:Camvale.xml|AudioTestWnd", "AudioDev", "combo"},
        {"platformlyml:Camvale.xml|AudioTestWnd", "progressbar", "progress"},
        {"platformlyml:DeleteLoginAccountFrame.xml|DeleteAccount_Wnd", "RBGroupDelAccount", "radiogroup"},
        {"platformlyml:MsgBoxEx.xml|MsgBoxEx", "TextStatic", "richtext"},
        {"platformlyml:MsgBoxEx.xml|MsgBoxEx", "BottomLeftLink", "richtext"},
        {"platformlyml:ReconnectTip.xml|ReconnectTip", "Reconnect", "link"},
    };
    // The layout is built anew for each row, so MainWnd is created eight times and no row sees
    // changes from another.
    for (auto& c : cases) {
        ui::Ref<ui::Element> e = ui::CreateFromLayout(c.ref);
        ASSERT_TRUE(e) << c.ref;
        ui::Element* el = e->FindChild(c.name);
        ASSERT_NE(el, nullptr) << c.name;
        EXPECT_EQ(el->kind(), c.kind) << c.name;
    }
}

TEST_F(Skin, WindowsHaveTheirSizesAndTitles) {
    ui::Ref<ui::Element> main = ui::CreateFromLayout("platformlyml:Camvale.xml|MainWnd");
    // The cast is checked at run time: a root that is not a window gives null and fails the next
    // line, where a static cast would go unnoticed.
    auto* w = dynamic_cast<ui::Window*>(main.get());
    ASSERT_NE(w, nullptr);
    // With the 640 by 480 video region checked below, a width of 658 and a height of 531 leave 18
    // units across and 51 down for all that surrounds the video.
    EXPECT_EQ(w->width(), 658);
    EXPECT_EQ(w->height(), 531);
    EXPECT_EQ(w->title(), u"Camvale");
    // Rectangles are read after a paint, when layout has given the elements their places.
    w->PaintNow();
    EXPECT_EQ(w->FindChild("LocalVideoRegion")->rect().w(), 640);
    EXPECT_EQ(w->FindChild("LocalVideoRegion")->rect().h(), 480);
    ui::Ref<ui::Element> box = ui::CreateFromLayout("platformlyml:MsgBoxEx.xml|MsgBoxEx");
    int bw = 0, bh = 0;
    // The small size is a pair of numbers in the layout root's attributes, not the size of the
    // window itself. If the attribute is absent the test stops here, rather than going on to
    // compare the zeros set above.
    ASSERT_TRUE(box->attributes()->GetPair("smallSize", bw, bh));
    EXPECT_EQ(bw, 355);
    EXPECT_EQ(bh, 176);
}

TEST_F(Skin, TheCaptionShowsTheWindowTitle) {
    for (const char* ref : {"platformlyml:MsgBoxEx.xml|MsgBoxEx", "platformlyml:Camvale.xml|ValidateWnd",
                            "platformlyml:DeleteLoginAccountFrame.xml|DeleteAccount_Wnd"}) {
        ui::Ref<ui::Element> e = ui::CreateFromLayout(ref);
        auto* w = static_cast<ui::Window*>(e.get());
        // The title is set after loading, so the caption must follow the window's title at run
        // time. Text that the layout fixed for the caption would not do. The non-ASCII part must
        // come through unchanged as well.
        w->SetTitle(u"Camvale 提示");
        // The layouts do not share one name for the caption element. MsgBoxCaption is tried first
        // and TitleText is the fallback, so a layout that holds both is judged by MsgBoxCaption.
        ui::Element* caption = w->FindChild("MsgBoxCaption") ? w->FindChild("MsgBoxCaption") : w->FindChild("TitleText");
        ASSERT_NE(caption, nullptr) << ref;
        EXPECT_EQ(caption->text(), u"Camvale 提示") << ref;
    }
}

TEST_F(Skin, StylesTheShellAppliesExist) {
    // FindStyle takes a bare style name with no file in it, and this test builds no layout that
    // would bring a file in. The files are therefore loaded by hand before the lookups.
    ui::LoadLayoutFile("Camvale.xml");
    ui::LoadLayoutFile("MsgBoxEx.xml");
    ui::LoadLayoutFile("ReconnectTip.xml");
    for (const char* s : {"RSLinkTextHandNode", "RSTextNode", "NoHistory", "ContactListScrollbar", "CameraSwitchButton_Open",
                          "CameraSwitchButton_Close", "CameraSwitchButton_Switch", "Msgboxsysbutton",
                          "RSReConnectTipLinkItem", "bubbletipBR", "bubbletipBL", "bubbletipTL", "bubbletipTR"})
        EXPECT_NE(ui::FindStyle(s), nullptr) << s;
}

TEST_F(Skin, ImagesTheShellNamesResolveAndDecode) {
    // The paths use backslashes and spell one folder both MainPanel and Mainpanel. They pass only
    // if ResolvePath copes with both, also where the file system tells upper from lower case.
    for (const char* p :
         {"theme:ylologo.png", "theme:fsv_head_round.png", "theme:fsv_head_white.hvt", "theme:MainPanel\\head_bkg_normal.hvt",
          "theme:MainPanel\\round_corner_mask.hvt", "theme:MainPanel\\video_round_corner_mask.hvt",
          "theme:MainPanel\\head_mask.hvt", "theme:MainPanel\\contact_highlight.hvt", "theme:MainPanel\\menu_bg.hvt",
          "theme:MainPanel\\menu_item_video_icon.png", "theme:MainPanel\\menu_item_edit_icon.png",
          "theme:Mainpanel\\call_status_normal.png", "theme:Mainpanel\\call_status_missed.png",
          "theme:Mainpanel\\call_status_in.png", "theme:Mainpanel\\tab_dot.png", "theme:background\\topground_white.hvt",
          "theme:background\\topground_white2.hvt", "theme:LoginPanel\\video_round_corner_mask.hvt", "theme:Head\\1.png",
          "theme:Head\\1_100.png", "theme:Head\\1_100.gif", "theme:Ico\\16\\ylocam.ico", "theme:Ico\\16\\ylocam2.ico",
          "theme:Ico\\16\\ylocam_offline.ico", "theme:Ico\\32\\ylocam.ico", "theme:LoginingPanel\\logo.png",
          "theme:LoginingPanel\\logining_topground.hvt", "theme:LoginingPanel\\logining_material.hvt",
          "theme:LoginingPanel\\logining_mask.hvt", "theme:LoginingPanel\\bottomBkg.hvt",
          "theme:LoginingPanel\\Logining.gif", "theme:LoginingPanel\\btn_close_normal.png",
          "theme:LoginingPanel\\btn_close_hover.png", "theme:LoginingPanel\\btn_close_down.png",
          "theme:LoginingPanel\\btn_cancel_normal.png", "theme:LoginingPanel\\btn_cancel_hover.png",
          "theme:LoginingPanel\\btn_cancel_down.png", "theme:LoginingPanel\\btn_Narrow_normal.png",
          "theme:LoginingPanel\\btn_Narrow_hover.png", "theme:LoginingPanel\\btn_Narrow_down.png"}) {
        // A fresh image for each path keeps an earlier picture from standing in for one that
        // failed. The single check below covers both a file that is not found and one that cannot
        // be decoded.
        gfx::Image img;
        EXPECT_TRUE(gfx::LoadImageFile(ui::ResolvePath(p), img)) << p;
    }
    for (const char* s : {"GAudio_Call.wav", "GAudio_Receive.wav", "SoundTest.wav"}) {
        std::ifstream f(kSkin + "/sounds/" + s, std::ios::binary);
        // The zeros matter when the file is missing or shorter than four bytes: the read then
        // leaves some of them in place, and the comparison with RIFF fails as it should. Only this
        // opening tag is checked, not the sound data after it.
        char riff[4] = {};
        f.read(riff, 4);
        EXPECT_EQ(std::string(riff, 4), "RIFF") << s;
    }
}

TEST_F(Skin, PathsNeverLeaveTheirFolder) {
    // Theme paths resolve under the images folder, so one step up would reach its neighbour,
    // strings. The check only demands that the result does not point there; it does not fix what
    // is returned instead.
    EXPECT_EQ(ui::ResolvePath("theme:..\\strings\\platform.strings").find("/strings/platform.strings"), std::string::npos);
    // The result carries the names as the skin folder spells them: mainpanel/TAB_DOT.PNG comes
    // back as MainPanel/tab_dot.png.
    EXPECT_EQ(ui::ResolvePath("theme:mainpanel/TAB_DOT.PNG"), kSkin + "/images/MainPanel/tab_dot.png");
}

TEST_F(Skin, EveryStringKeyTheShellNamesHasAText) {
    // A key without an entry yields an empty text, so a non-empty result shows that the key exists
    // and has a value. A key renamed in the string table has to be renamed here too.
    for (const char* k :
         {"MsgBox_Tip", "YloSetting_MbxTitle", "Button_MsgBoxEx_Ok", "Button_MsgBoxEx_Cancel", "Button_MsgBoxEx_Yes",
          "Button_MsgBoxEx_No", "Button_MsgBoxEx_Retry", "YloVideo_TitleText", "KickOut", "Video_Closed_TargetOrErr",
          "Video_Closed_Target", "Inviting", "BeInviting", "BeConnecting", "BeReject", "BeCancel", "InvitingPrompt",
          "ExitApp_Videoing", "YloSetting_ExitApp", "YloSetting_ChangeUser", "NetworkBrokenTip", "NetworkBrokenDetail",
          "Menu_OpenMainFrame", "Menu_OpenLoginPanel", "Menu_Setting", "Menu_Quit", "Menu_VideoCall", "Menu_Remark",
          "Menu_ReLogin", "YloWebsite", "YloVideo_BsSettingTitle", "YloSetting_FeedBkPlm", "YloSetting_UseHelp",
          "OpenCameraInProgress", "NoCameraString", "OpenCameraLink", "NoVideoString", "OpenCameraExceedTime",
          "SwitchCameraFail", "SwitchCameraLink", "SwitchCameraString", "SwitchCameraDot1", "SwitchCameraDot2",
          "SwitchCameraDot3", "OpenCameraDot1", "OpenCameraDot2", "OpenCameraDot3", "ParaError", "CnnFailed", "Timeout",
          "UnkownAccount", "WBlog", "ReLogin", "VersionStop", "SafeReason", "PingError", "UnkownOther", "AccountEmpty",
          "AccountInvalid", "PwdEmpty", "NEW_ACCOUNT_URL", "FORGET_PASSWORD", "Getback_PASSWORD", "PwdErr_MoreReason",
          "ValidateEmpotyTip", "Validate_ViewLocation", "Validate_SetPwdProt", "LoginPanel_Logining", "LoginPanel_Cancel",
          "MaxisizeWindow", "MinimizeWindow", "CloseWindow", "REONLINE_DETAIL", "PROD_NAME", "RECONNCETING_TEXT",
          "YloVideo_MicroTest", "YloVideo_InputDevTip", "YloVideo_SpeakTip", "YloVideo_NextStep", "YloVideo_Cancel",
          "YloVideo_LoudSpkTest", "YloVideo_OutputDevTip", "YloVideo_PlayTip", "YloVideo_PreStep", "YloVideo_BtnFinish",
          "Font_SongTi"})
        EXPECT_FALSE(ui::LoadString(std::string("platform:") + k).empty()) << k;
    EXPECT_EQ(ui::LoadString("platform:InvitingPrompt"), u" is calling you");  // value kept as is after '='
    // An unknown key gives an empty text rather than the key's own name or an error. The loop
    // above relies on this: if the key came back instead, a missing entry would pass as a text.
    EXPECT_EQ(ui::LoadString("platform:NoSuchKey"), u"");
}

}  // namespace
