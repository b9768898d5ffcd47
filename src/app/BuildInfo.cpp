#include "BuildInfo.h"

#ifndef ARMOR_VERSION
#error "ARMOR_VERSION must come from the build"
#endif
#ifndef ARMOR_PROFILE_NAME
#define ARMOR_PROFILE_NAME "default"
#endif

BuildInfo this_build(const std::string& target_color) {
    BuildInfo build;
    build.version = ARMOR_VERSION;
    build.vendor_camera = ARMOR_VENDOR_CAMERA != 0;
#ifdef ARMOR_SERIAL_DEVICE
    build.serial_device = true;
#endif
    build.windows = ARMOR_WINDOWS != 0;
    build.target_color = target_color;
    build.profile = ARMOR_PROFILE_NAME;
    return build;
}

std::string startup_line(const BuildInfo& build) {
    std::string camera = build.vendor_camera ? "vendor SDK" : "virtual";
    if (!build.vendor_camera && build.serial_device)
        camera += " (ARMOR_VIRTUAL_CAMERA_ON_DEVICE: synthetic aim messages go to the port)";
    return "armor_aim " + build.version + ": camera " + camera + ", serial " +
           (build.serial_device ? "device" : "echo") + ", " +
           (build.windows ? "windows" : "headless") + ", target " + build.target_color +
           ", profile " + build.profile;
}
