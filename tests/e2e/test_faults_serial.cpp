// The serial device vanishing mid-run (device build): the program keeps running,
// the link goes quiet, and the run still ends in the orderly shutdown.
//
// The program's port is the fixed /dev/ttyUSB0, so this test stands a
// pseudo-terminal in for it: /dev/ttyUSB0 becomes a symlink to the slave side
// for the length of the run. It needs root and a machine without a real
// /dev/ttyUSB0; anywhere else it skips.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/AppRun.h"

#ifdef ARMOR_SERIAL_DEVICE

namespace {

using namespace std::chrono_literals;
using e2e::count_lines_starting_with;
using e2e::split_lines;

const char kPort[] = "/dev/ttyUSB0";
const char kSendPrefix[] = "Sending TTL data: ";

// A pseudo-terminal published as the program's port; undone on destruction.
class FakePort {
public:
    FakePort() {
        char slave_name[128] = {};
        if (openpty(&master_, &slave_, slave_name, nullptr, nullptr) != 0) {
            error_ = std::string("openpty: ") + std::strerror(errno);
            return;
        }
        // The test keeps no hold on the slave: only the program has it open, so
        // closing the master hangs up the program's side.
        ::close(slave_);
        slave_ = -1;
        // Not inherited by the program: its copy would keep the line up after unplug().
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (symlink(slave_name, kPort) != 0) {
            error_ = std::string("symlink ") + kPort + ": " + std::strerror(errno);
            return;
        }
        linked_ = true;
    }
    ~FakePort() { unplug(); }
    FakePort(const FakePort&) = delete;
    FakePort& operator=(const FakePort&) = delete;

    const std::string& error() const { return error_; }

    // Collects what the program wrote to the port so far.
    void drain() {
        char buf[4096];
        for (;;) {
            const ssize_t got = master_ >= 0 ? read(master_, buf, sizeof buf) : -1;
            if (got <= 0) break;
            wire_.append(buf, static_cast<size_t>(got));
        }
    }
    const std::string& wire() const { return wire_; }

    // The cable is pulled: the master closes and the device node disappears.
    void unplug() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        if (linked_) unlink(kPort);
        linked_ = false;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    bool linked_ = false;
    std::string error_;
    std::string wire_;
};

std::vector<std::string> console_messages(const std::string& out) {
    std::vector<std::string> messages;
    for (const std::string& line : split_lines(out))
        if (e2e::starts_with(line, kSendPrefix)) messages.push_back(line.substr(sizeof kSendPrefix - 1));
    return messages;
}

TEST(FaultSerialDevice, PortVanishingMidRunSilencesTheLinkAndTheRunGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to publish " << kPort;
    if (access(kPort, F_OK) == 0) GTEST_SKIP() << kPort << " exists; not touching a real device";
    FakePort port;
    if (!port.error().empty()) GTEST_SKIP() << port.error();

    e2e::TempDir dir;
    // About 300 frames at the loop's 30 ms pace: roughly 50 control messages
    // if the link stayed up.
    e2e::ChildProcess app({e2e::app_binary()}, e2e::app_environment(dir, {{"MVSIM_FRAMES", "300"}}));
    const bool three_sent = app.wait_for(
        [&](const std::string&, const std::string&) {
            port.drain();
            return std::count(port.wire().begin(), port.wire().end(), '\n') >= 3;
        },
        60s);
    ASSERT_TRUE(three_sent) << "no messages on the port\nstdout:\n" << app.out() << "\nstderr:\n" << app.err();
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
        << "the run must reach the end of the clip\n" << r.out;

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
