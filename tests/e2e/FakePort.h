#pragma once
// A pseudo-terminal standing in for the device build's fixed port: for the
// life of the object /dev/ttyUSB0 is a symlink to the slave side, and the
// test reads what the program writes from the master. It needs root and a
// machine without a real /dev/ttyUSB0; skip_reason() says when it cannot run.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

constexpr char kPort[] = "/dev/ttyUSB0";

// Why a fake port cannot be published here; empty when it can.
inline std::string fake_port_skip_reason() {
    if (geteuid() != 0) return std::string("needs root to publish ") + kPort;
    if (access(kPort, F_OK) == 0) return std::string(kPort) + " exists; not touching a real device";
    return {};
}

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

// Whether the wire carries `sent`, in order, one message per line. The port
// is system-wide: another program on the machine that opens /dev/ttyUSB0
// while it is ours adds lines of its own, which this leaves aside.
inline bool wire_carries(const std::string& wire, const std::vector<std::string>& sent) {
    std::istringstream lines(wire);
    size_t matched = 0;
    for (std::string line; matched < sent.size() && std::getline(lines, line);)
        if (line == sent[matched]) ++matched;
    return matched == sent.size();
}

// The port of a run in this build: a FakePort in the device build, none in
// the echo build (whose wire is then always empty).
class BuildPort {
public:
    BuildPort() {
#ifdef ARMOR_SERIAL_DEVICE
        skip_reason_ = fake_port_skip_reason();
        if (!skip_reason_.empty()) return;
        port_ = std::make_unique<FakePort>();
        skip_reason_ = port_->error();
#endif
    }

    // Why the run cannot have its port here; empty when it can.
    const std::string& skip_reason() const { return skip_reason_; }

    void drain() {
        if (port_) port_->drain();
    }
    std::string wire() const { return port_ ? port_->wire() : std::string(); }

private:
    std::unique_ptr<FakePort> port_;
    std::string skip_reason_;
};

}  // namespace e2e
