#pragma once
#include <string>

#include "DetectorParams.h"
#include "MaskParams.h"
#include "TrackingParams.h"
#include "config.h"

// The control output: how often a frame may send and the link's speed.
struct ControlParams {
    int send_every_n_frames = 5;  // only frames whose counter is a multiple may send
    int baud_rate = TTL_BAUDRATE;
    bool operator==(const ControlParams& o) const {
        return send_every_n_frames == o.send_every_n_frames && baud_rate == o.baud_rate;
    }
};

// Every tunable number of the pipeline, one struct per stage (each stage
// reads only its own), plus the colour
// the program targets. The defaults are the program's own values.
struct Params {
    std::string target_color = "red";  // "red" or "blue"
    MaskParams mask;
    DetectorParams detector;
    TrackerParams tracker;
    AimParams aim;
    ControlParams control;

    bool operator==(const Params& o) const {
        return target_color == o.target_color && mask == o.mask && detector == o.detector &&
               tracker == o.tracker && aim == o.aim && control == o.control;
    }
    bool operator!=(const Params& o) const { return !(*this == o); }
};
