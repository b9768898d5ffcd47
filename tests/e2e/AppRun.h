#pragma once
// Starting armor_aim for end-to-end tests: a controlled environment and the
// virtual camera's call log.
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/ChildProcess.h"

namespace e2e {

inline std::string app_binary() { return std::string(ARMOR_BINARY_DIR) + "/armor_aim"; }

// The first line of every run, from this build's configuration (the tests
// always run on the virtual camera, which a device build names as such).
inline std::string expected_startup_line() {
    const std::string serial = ARMOR_TEST_SERIAL;
    const std::string camera =
        serial == "device"
            ? "virtual (ARMOR_VIRTUAL_CAMERA_ON_DEVICE: synthetic aim messages go to the port)"
            : "virtual";
    return std::string("armor_aim ") + ARMOR_TEST_VERSION + ": camera " + camera + ", serial " +
           serial + ", " + (ARMOR_TEST_WINDOWS ? "windows" : "headless") +
           ", target red, profile " + ARMOR_TEST_PROFILE;
}

// Nothing inherited but PATH and the sanitizer settings: windows offscreen, an
// unpaced virtual camera, and a private runtime directory so Qt has nothing to
// complain about. A sanitizer build's suppressions must reach the program too,
// or third-party leaks at exit fail every run.
inline Environment app_environment(const TempDir& dir, const Environment& overrides = {}) {
    const char* path = std::getenv("PATH");
    Environment env{
        {"PATH", path ? path : "/usr/bin:/bin"}, {"HOME", dir.path()},
        {"XDG_RUNTIME_DIR", dir.path()},         {"LANG", "C"},
        {"QT_QPA_PLATFORM", "offscreen"},        {"MVSIM_FPS", "0"},
    };
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    for (const auto& [key, value] : overrides) env[key] = value;
    return env;
}

// The control messages the link reported sending, in order, without the prefix.
inline std::vector<std::string> console_messages(const std::string& out) {
    static const std::string prefix = "Sending TTL data: ";
    std::vector<std::string> messages;
    for (const std::string& line : split_lines(out))
        if (starts_with(line, prefix)) messages.push_back(line.substr(prefix.size()));
    return messages;
}

// A line of the virtual camera's call log, e.g. "CameraUnInit(1) -> 0".
inline bool is_trace_line(const std::string& line) {
    return starts_with(line, "Camera") && line.find(") -> ") != std::string::npos;
}

inline std::vector<std::string> without_trace_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (!is_trace_line(line)) kept.push_back(line);
    return kept;
}

inline int count_calls(const std::vector<std::string>& lines, const std::string& function,
                       const std::string& status_suffix = "") {
    int n = 0;
    for (const std::string& line : lines) {
        if (!is_trace_line(line) || !starts_with(line, function + "(")) continue;
        const std::string tail = line.substr(line.rfind(") -> ") + 1);
        if (status_suffix.empty() || tail == status_suffix) ++n;
    }
    return n;
}

}  // namespace e2e
