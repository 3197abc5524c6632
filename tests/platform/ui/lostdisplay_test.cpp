// A window test whose X server goes away under it says so in one line and
// ends with its own status (the test main's handler), not as a fault of the
// program under test.
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/xserver.h"

namespace {

// A child process opens a window on a private X server and reports through a pipe; the parent then
// kills the server and checks the child's exit status and its stderr, caught in a log file.
TEST(LostDisplay, AWindowTestWhoseServerEndsSaysSoInOneLine) {
    testsupport::XServer x("640x480x24");
    if (x.display().empty()) GTEST_SKIP() << "no Xvfb to start";
    const char* tmp = ::getenv("TMPDIR");
    const std::string log = std::string(tmp && *tmp ? tmp : "/tmp") + "/lostdisplay-" + std::to_string(::getpid()) + ".log";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A window on the display, kept busy until the display goes.
        ::close(ready[0]);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves without running the exit handlers copied from the parent; the codes 100 to
        // 102 tell which step failed.
        if (fd < 0) ::_exit(100);
        ::dup2(fd, 2);
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) ::_exit(101);
        SDL_Window* w = SDL_CreateWindow("lost", 0, 0, 100, 100, SDL_WINDOW_SHOWN);
        if (!w) ::_exit(102);
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        (void)!::write(ready[1], "r", 1);
        for (int i = 0;; ++i) {
            while (SDL_PollEvent(&e)) {
            }
            // A changing title keeps requests going to the server, so the child soon meets the
            // lost connection.
            SDL_SetWindowTitle(w, i % 2 ? "lost" : "lost.");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child's window is up. The parent has closed its own write end, so a child
    // that ends early makes read return 0 instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the window did not open";
    ::close(ready[0]);
    ::kill(x.pid(), SIGKILL);

    int status = 0;
    pid_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG returns 0 while the child runs, which lets the 60 second limit apply.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program went on without its display";
    }
    // Death by a signal fails here; the child must exit by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), testsupport::kLostDisplayStatus);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(log.c_str());
    EXPECT_EQ(text.str().rfind("lost the X display " + x.display() + " (its server ended or closed the connection)", 0), 0u)
        << text.str();
    // The first newline is also the last character, so the message is a single line.
    EXPECT_EQ(text.str().find('\n'), text.str().size() - 1) << text.str();
}

}  // namespace
