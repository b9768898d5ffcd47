// The serial device vanishing mid-run (device build): the program keeps running,
// the link goes quiet, and the run still ends in the orderly shutdown.
//
// The program's port is the fixed /dev/ttyUSB0, so this test stands a
// pseudo-terminal in for it: /dev/ttyUSB0 becomes a symlink to the slave side
// for the length of the run. It needs root and a machine without a real
// /dev/ttyUSB0; anywhere else it skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/AppRun.h"
#include "e2e/FakePort.h"

#ifdef ARMOR_SERIAL_DEVICE

namespace {

using namespace std::chrono_literals;
using e2e::count_lines_starting_with;
using e2e::split_lines;

using e2e::console_messages;
using e2e::FakePort;

TEST(FaultSerialDevice, PortVanishingMidRunSilencesTheLinkAndTheRunGoesOn) {
    const std::string skip = e2e::fake_port_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    FakePort port;
    if (!port.error().empty()) GTEST_SKIP() << port.error();

    e2e::TempDir dir;
    // About 300 frames at the loop's 30 ms pace: roughly 50 control messages
    // if the link stayed up.
    e2e::ChildProcess app({e2e::app_binary()},
                          e2e::app_environment(dir, {{"MVSIM_FRAMES", "300"}}));
    const bool three_sent = app.wait_for(
        [&](const std::string&, const std::string&) {
            port.drain();
            return std::count(port.wire().begin(), port.wire().end(), '\n') >= 3;
        },
        60s);
    ASSERT_TRUE(three_sent) << "no messages on the port\nstdout:\n"
                            << app.out() << "\nstderr:\n"
                            << app.err();
    ASSERT_TRUE(e2e::has_line(app.out(), "TTL connection established.")) << app.out();

    port.unplug();
    const size_t sent_before_unplug = console_messages(app.out()).size();
    const std::string wire = port.wire();

    const e2e::ProcessResult r = app.wait(120s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0) << "the hang-up must not kill the program";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_lines_starting_with(r.err, "Error: "), 0) << r.err;
    EXPECT_TRUE(e2e::has_line(r.out, "Cannot read from MindVision camera, exiting!"))
        << "the run must reach the end of the clip\n"
        << r.out;

    // Before the unplug the wire carried the console's messages, one per line.
    const std::vector<std::string> messages = console_messages(r.out);
    const std::vector<std::string> on_wire = split_lines(wire);
    ASSERT_LE(on_wire.size(), messages.size());
    for (size_t i = 0; i < on_wire.size(); ++i) EXPECT_EQ(on_wire[i], messages[i]);

    // After it the link goes quiet: at most the message in flight and the one
    // whose failed write discovered the loss.
    EXPECT_LE(messages.size(), sent_before_unplug + 2) << r.out;
}

}  // namespace

#endif  // ARMOR_SERIAL_DEVICE
