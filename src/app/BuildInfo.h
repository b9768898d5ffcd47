#pragma once
// What this build of the program is, for the one start-up line that lets an
// operator see at once what is running.
#include <string>

struct BuildInfo {
    std::string version;
    bool vendor_camera = false;  // false: the built-in virtual camera
    bool serial_device = false;  // false: the echo link (console only)
    bool windows = true;         // false: headless build
    std::string target_color;
    std::string profile;
};

// This build's facts, with the run's fixed target colour.
BuildInfo this_build(const std::string& target_color);

// e.g. "armor_aim 1.0.0: camera virtual, serial echo, windows, target red, profile default";
// the virtual camera in a device build (only ever built on request) is called out.
std::string startup_line(const BuildInfo& build);
