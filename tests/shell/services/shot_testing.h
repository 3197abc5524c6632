#pragma once
// Windows of the service tests on the screen: SDL's x11 driver under the
// test run's Xvfb (DISPLAY), else SDL's offscreen driver; and a tolerant
// comparison of a window's picture with a stored reference in refs/.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <SDL.h>

#include "platform/gfx/image.h"
#include "platform/os/clock.h"
#include "platform/ui/app.h"
#include "platform/ui/window.h"
#include "tests/support/picture_compare.h"

namespace shottest {

inline const std::string kRefDir = std::string(CAMVALE_SKIN_DIR) + "/../tests/shell/services/refs";

inline std::string ArtifactDir() {
    const char* env = std::getenv("CAMVALE_TEST_ARTIFACTS");
    std::string d = env && *env ? env : std::string(CAMVALE_BUILD_DIR) + "/test_artifacts";
    std::filesystem::create_directories(d);
    return d;
}

// Starts the toolkit with SDL video: x11 when a display is there, else (or
// when the display turns the test away, as a loaded X server may) SDL's
// offscreen driver, which draws the same pictures.
inline bool InitScreen() {
    const char* display = std::getenv("DISPLAY");
    ui::InitOptions o;
    o.useSdl = true;
    o.scale = 1.0f;
    if (display && *display) {
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        for (int i = 0; i < 3; ++i) {
            if (ui::Init(o) && ui::SdlActive()) return true;
            std::fprintf(stderr, "no x11 screen: %s\n", SDL_GetError());
            os::RealSleep(200);
        }
    }
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    return ui::Init(o) && ui::SdlActive();
}

// Input as a person gives it: events in SDL's queue for the window's screen
// window, run through the toolkit's loop (window coordinates, scale 1).
inline uint32_t SdlWindowId(ui::Window* w) {
    return w && w->native() ? SDL_GetWindowID(static_cast<SDL_Window*>(w->native())) : 0;
}
inline void PushMove(ui::Window* w, int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = SdlWindowId(w);
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
    ui::Pump();
}
inline void PushClick(ui::Window* w, int x, int y) {
    PushMove(w, x, y);
    for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
        SDL_Event e{};
        e.type = type;
        e.button.windowID = SdlWindowId(w);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
        SDL_PushEvent(&e);
    }
    ui::Pump();
}
inline void PushKey(ui::Window* w, SDL_Keycode key) {
    for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = SdlWindowId(w);
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = key;
        SDL_PushEvent(&e);
    }
    ui::Pump();
}
inline gfx::Point Centre(const gfx::Rect& r) { return {(r.l + r.r) / 2, (r.t + r.b) / 2}; }

// Compares a window's picture with refs/<name>.png at full size (the rule is
// tests/support/picture_compare.h's); a missing reference is written when
// CAMVALE_UPDATE_REFS is set.
inline bool MatchesReference(const gfx::Bitmap& picture, const std::string& name) {
    return shotcmp::MatchesReference(picture, kRefDir, name, ArtifactDir());
}

}  // namespace shottest
