#include "DisplayCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <xcb/xcb.h>

const char* const NO_DISPLAY_LINE =
    "Cannot show the windows: no display (DISPLAY or WAYLAND_DISPLAY unset or unreachable); "
    "to run headless set QT_QPA_PLATFORM=offscreen, or build with -DARMOR_WINDOWS=OFF";

namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The same connection Qt's xcb platform opens first (display, authority).
bool x11_server_reachable(const std::string& display) {
    if (display.empty()) return false;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);  // also frees a connection in error
    return ok;
}

bool unix_socket_reachable(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

DisplaySettings display_settings_from_environment() {
    DisplaySettings settings;
    settings.qt_platform = environment_value("QT_QPA_PLATFORM");
    settings.x11_display = environment_value("DISPLAY");
    settings.wayland_display = environment_value("WAYLAND_DISPLAY");
    settings.runtime_dir = environment_value("XDG_RUNTIME_DIR");
    settings.session_type = environment_value("XDG_SESSION_TYPE");
    return settings;
}

DisplayProbes system_display_probes() { return {x11_server_reachable, unix_socket_reachable}; }

std::vector<std::string> qt_platform_candidates(const DisplaySettings& settings) {
    std::vector<std::string> names;
    std::istringstream list(settings.qt_platform);
    for (std::string entry; std::getline(list, entry, ';');) {
        const std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty()) names.push_back(name);
    }
    if (!names.empty()) return names;
    // Qt 5's default on Linux is X11; in a Wayland session it may pick Wayland.
    names.push_back("xcb");
    if (settings.session_type == "wayland") names.push_back("wayland");
    return names;
}

std::string wayland_socket_path(const DisplaySettings& settings) {
    const std::string name =
        settings.wayland_display.empty() ? "wayland-0" : settings.wayland_display;
    if (name.front() == '/') return name;
    if (settings.runtime_dir.empty()) return "";
    return settings.runtime_dir + "/" + name;
}

bool windows_can_be_shown(const DisplaySettings& settings, const DisplayProbes& probes) {
    for (const std::string& platform : qt_platform_candidates(settings)) {
        if (platform == "xcb") {
            if (probes.x11_reachable(settings.x11_display)) return true;
        } else if (starts_with(platform, "wayland")) {
            if (probes.wayland_reachable(wayland_socket_path(settings))) return true;
        } else {
            return true;
        }
    }
    return false;
}
