#pragma once
// Set-up of the virtual camera for in-process tests.
#include "MvSim.h"

// Starts the virtual camera afresh on its defaults without pacing (tests read
// frames as fast as they ask), adjusted by `tweak`.
template <typename Tweak>
void configure_unpaced_camera(Tweak tweak) {
    mvsim::reset();
    mvsim::Config config;
    config.fps = 0;
    tweak(config);
    mvsim::configure(config);
}

inline void configure_unpaced_camera() {
    configure_unpaced_camera([](mvsim::Config&) {});
}
