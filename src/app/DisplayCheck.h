#pragma once
// Whether the program's windows can be shown, decided before anything else
// starts: OpenCV's windows run on Qt, and Qt aborts the whole process when
// its platform cannot start. The check reads what Qt reads to choose its
// platform and tries to reach that display, so it never aborts itself.
#include <functional>
#include <string>
#include <vector>

// Exit status of a windowed build started without a usable display.
constexpr int EXIT_NO_DISPLAY = 3;

// The one line printed, on standard error, when there is no usable display.
extern const char* const NO_DISPLAY_LINE;

// The environment Qt chooses and reaches its platform by.
struct DisplaySettings {
    std::string qt_platform;      // QT_QPA_PLATFORM
    std::string x11_display;      // DISPLAY
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string runtime_dir;      // XDG_RUNTIME_DIR
    std::string session_type;     // XDG_SESSION_TYPE
};

DisplaySettings display_settings_from_environment();

// How a display is reached; the system's probes connect for real, tests pass fakes.
struct DisplayProbes {
    std::function<bool(const std::string& display)> x11_reachable;
    std::function<bool(const std::string& socket_path)> wayland_reachable;
};

DisplayProbes system_display_probes();

// The platforms Qt would try, in order: QT_QPA_PLATFORM's ';'-separated list
// (each name without its ':' arguments), or Qt's own default when it is unset.
std::vector<std::string> qt_platform_candidates(const DisplaySettings& settings);

// The Wayland compositor's socket: WAYLAND_DISPLAY when absolute, else under
// XDG_RUNTIME_DIR (default name "wayland-0"); empty when it cannot be named.
std::string wayland_socket_path(const DisplaySettings& settings);

// True when one of the candidate platforms can start. Platforms that need no
// desktop (offscreen, minimal, framebuffer ...) are left to Qt.
bool windows_can_be_shown(const DisplaySettings& settings, const DisplayProbes& probes);
