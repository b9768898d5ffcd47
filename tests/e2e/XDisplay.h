#pragma once
// A private X server (Xvfb) and xdotool for the keyboard tests of the programs' windows.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "e2e/ChildProcess.h"

namespace e2e {

using namespace std::chrono_literals;

// An Xvfb server on a display number it picks itself (-displayfd), so
// parallel tests never collide. Ready once the number has been written.
class XvfbDisplay {
public:
    explicit XvfbDisplay(const std::string& xvfb) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        server_ = std::make_unique<e2e::ChildProcess>(
            std::vector<std::string>{xvfb, "-displayfd", std::to_string(ready[1]), "-nolisten",
                                     "tcp", "-screen", "0", "1024x768x24"},
            e2e::Environment{{"PATH", "/usr/bin:/bin"}}, std::vector<int>{ready[1]});
        ::close(ready[1]);
        std::string number;
        pollfd p{ready[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char c;
            if (read(ready[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(ready[0]);
        if (!number.empty()) display_ = ":" + number;
    }

    // A polite stop, so the server removes its lock file and socket.
    ~XvfbDisplay() {
        if (!server_) return;
        server_->kill_group(SIGTERM);
        server_->wait(5s);
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    std::string server_log() const { return server_ ? server_->err() : std::string(); }

private:
    std::unique_ptr<e2e::ChildProcess> server_;
    std::string display_;
};

// Runs xdotool on the display; returns its standard output, trimmed.
inline std::string xdotool(const std::string& exe, const std::string& display,
                           const std::vector<std::string>& args, bool* ok) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    const e2e::ProcessResult r =
        e2e::run_process(argv, {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display}}, 30s);
    *ok = !r.timed_out && r.exit_code == 0;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace e2e
