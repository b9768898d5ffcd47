// Whether the windows can be shown: the platforms Qt would try, where the
// Wayland socket is, and the decision over fake probes; then the real probes
// against a display that is not there and a socket that is.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "DisplayCheck.h"
#include "support/TempFolder.h"

namespace {

// An explicit platform setting wins over the session type and is split at semicolons, with empty
// parts skipped and options after a colon dropped, so "vnc:size=800x600" yields "vnc". With no
// setting the list is xcb, followed by wayland in a Wayland session.
TEST(DisplayCheck, PlatformCandidatesFollowQtsChoice) {
    struct Case {
        const char* qt_platform;
        const char* session_type;
        std::vector<std::string> candidates;
    };
    const Case cases[] = {
        {"", "", {"xcb"}},
        {"", "x11", {"xcb"}},
        {"", "wayland", {"xcb", "wayland"}},
        {"offscreen", "wayland", {"offscreen"}},
        {"wayland;xcb", "", {"wayland", "xcb"}},
        {"vnc:size=800x600", "", {"vnc"}},
        {";xcb;", "", {"xcb"}},
    };
    for (const Case& c : cases) {
        DisplaySettings s;
        s.qt_platform = c.qt_platform;
        s.session_type = c.session_type;
        EXPECT_EQ(qt_platform_candidates(s), c.candidates) << "'" << c.qt_platform << "'";
    }
}

// The display name defaults to wayland-0 and is joined to the runtime folder, while an absolute
// name is used as it stands. An empty result means there is no socket to try.
TEST(DisplayCheck, WaylandSocketPath) {
    struct Case {
        const char* wayland_display;
        const char* runtime_dir;
        const char* path;
    };
    const Case cases[] = {
        {"", "/run/user/1000", "/run/user/1000/wayland-0"},
        {"wayland-1", "/run/user/1000", "/run/user/1000/wayland-1"},
        {"/tmp/compositor", "", "/tmp/compositor"},
        {"wayland-1", "", ""},  // a relative name with nowhere to resolve it
    };
    for (const Case& c : cases) {
        DisplaySettings s;
        s.wayland_display = c.wayland_display;
        s.runtime_dir = c.runtime_dir;
        EXPECT_EQ(wayland_socket_path(s), c.path) << c.wayland_display << " in " << c.runtime_dir;
    }
}

// Replaces both probes with fakes, so the decision is tested without any display server. One
// usable candidate is enough, but platforms outside the candidate list do not count: asking for
// wayland with only X up gives false.
TEST(DisplayCheck, DecisionOverTheCandidatePlatforms) {
    struct Case {
        const char* name;
        DisplaySettings settings;
        bool x11_up;
        bool wayland_up;
        bool can_show;
    };
    // The settings are filled by position: Qt platform, X11 display, Wayland display, runtime
    // folder, session type. A change to the order of those fields would silently shift these rows.
    const Case cases[] = {
        {"no variables, no server", {}, false, false, false},
        {"X server up", {"", ":0", "", "", ""}, true, false, true},
        {"DISPLAY names a dead server", {"", ":0", "", "", ""}, false, false, false},
        {"offscreen needs no server", {"offscreen", "", "", "", ""}, false, false, true},
        {"wayland asked, compositor up", {"wayland", "", "", "/run/user/1", ""}, false, true, true},
        {"wayland asked, only X up", {"wayland", ":0", "", "/run/user/1", ""}, true, false, false},
        {"fallback list reaches X",
         {"wayland;xcb", ":0", "", "/run/user/1", ""},
         true,
         false,
         true},
        {"fallback list reaches offscreen", {"xcb;offscreen", "", "", "", ""}, false, false, true},
        {"wayland session, compositor up",
         {"", "", "", "/run/user/1", "wayland"},
         false,
         true,
         true},
    };
    for (const Case& c : cases) {
        // Record what each probe was asked, so the arguments can be checked as well as the answer.
        std::vector<std::string> x11_asked;
        std::vector<std::string> wayland_asked;
        const DisplayProbes probes{[&](const std::string& display) {
                                       x11_asked.push_back(display);
                                       // An empty display name never counts as reachable, even
                                       // when the case says a server is up.
                                       return c.x11_up && !display.empty();
                                   },
                                   [&](const std::string& path) {
                                       wayland_asked.push_back(path);
                                       return c.wayland_up && !path.empty();
                                   }};
        EXPECT_EQ(windows_can_be_shown(c.settings, probes), c.can_show) << c.name;
        // Checks only the probes that were made. A row such as offscreen may leave both lists
        // empty, and the number of calls is not fixed.
        for (const std::string& d : x11_asked) EXPECT_EQ(d, c.settings.x11_display) << c.name;
        for (const std::string& p : wayland_asked)
            EXPECT_EQ(p, wayland_socket_path(c.settings)) << c.name;
    }
}

// Uses real connections. The Wayland path is tried first with nothing there and again once a
// listener exists, so the same path must change from false to true.
TEST(DisplayCheck, SystemProbesConnectForReal) {
    const DisplayProbes probes = system_display_probes();
    EXPECT_FALSE(probes.x11_reachable(""));
    EXPECT_FALSE(probes.x11_reachable(":4093"));  // no server on that number
    EXPECT_FALSE(probes.x11_reachable("not a display"));

    TempFolder dir;
    const std::string path = dir.file("wayland-test");
    EXPECT_FALSE(probes.wayland_reachable(path));  // nothing there yet
    EXPECT_FALSE(probes.wayland_reachable(""));
    EXPECT_FALSE(
        probes.wayland_reachable("/" + std::string(200, 'x')));  // longer than a socket path

    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A bound socket refuses connections until it listens. The backlog lets the probe's connect
    // complete although nothing here calls accept.
    ASSERT_EQ(listen(listener, 1), 0);
    EXPECT_TRUE(probes.wayland_reachable(path));
    close(listener);
}

}  // namespace
