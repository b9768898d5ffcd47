// The termios link, driven over a pseudo-terminal pair: the link writes to the
// slave side as it would to the USB-TTL adapter, the test reads the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ControlOutput.h"
#include "TTLCommunicator.h"
#include "config.h"
#include "support/StreamCapture.h"

class TTLCommunicatorTestPeer {
public:
    static void point_at(TTLCommunicator& link, const std::string& path) { link.port_name = path; }
    static int descriptor(const TTLCommunicator& link) { return link.fd; }
};

namespace {

using Clock = std::chrono::steady_clock;

// Generous bound for "did not stall": the link's own budget is a few
// milliseconds, a blocking write would never return.
constexpr auto NO_STALL_BOUND = std::chrono::milliseconds(250);

// A pseudo-terminal pair; the master side is read without blocking.
class PseudoTerminal {
public:
    PseudoTerminal() {
        char name[PATH_MAX] = {};
        if (::openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) return;
        slave_name = name;
        ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    }
    ~PseudoTerminal() {
        close_master();
        if (slave_fd >= 0) ::close(slave_fd);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return master_fd >= 0 && slave_fd >= 0; }
    const std::string& slave_path() const { return slave_name; }
    int slave() const { return slave_fd; }

    // The device goes away: the slave side is hung up.
    void close_master() {
        if (master_fd >= 0) ::close(master_fd);
        master_fd = -1;
    }

    // Everything the link wrote so far; stops once nothing more arrives for a while.
    std::string drain() {
        std::string received;
        char chunk[4096];
        pollfd entry{master_fd, POLLIN, 0};
        while (::poll(&entry, 1, 100) > 0 && (entry.revents & POLLIN)) {
            const ssize_t got = ::read(master_fd, chunk, sizeof chunk);
            if (got <= 0) break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
        return received;
    }

private:
    int master_fd = -1;
    int slave_fd = -1;
    std::string slave_name;
};

// Aborts the test program if a test outlives it: a send that blocks on a full
// port would otherwise hang until the test runner's own timeout.
class Watchdog {
public:
    explicit Watchdog(int seconds) {
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGABRT;
        armed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
        const itimerspec expiry{{0, 0}, {seconds, 0}};
        if (armed) ::timer_settime(timer, 0, &expiry, nullptr);
    }
    ~Watchdog() {
        if (armed) ::timer_delete(timer);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    timer_t timer{};
    bool armed = false;
};

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::vector<std::string> split_lines(const std::string& stream) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(stream.substr(start, end - start));
    }
    return lines;
}

class TTLDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "openpty failed";
        TTLCommunicatorTestPeer::point_at(link, pty.slave_path());
    }

    // Sends `message` until the port stops taking bytes (nobody reads the master).
    // The kernel moves written bytes on to the master side a little later, which
    // frees room again, so filling is repeated until a pause frees none.
    // Returns the longest a refused send took; `sent` counts the accepted ones.
    Clock::duration fill_output_buffer(const std::string& message, int& sent) {
        Clock::duration slowest_refusal{};
        sent = 0;
        for (int round = 0; round < 20; ++round) {
            bool accepted_any = false;
            for (;;) {
                const auto start = Clock::now();
                if (!link.send_data(message)) {
                    slowest_refusal = std::max(slowest_refusal, Clock::now() - start);
                    break;
                }
                accepted_any = true;
                if (++sent > 100000) break;
            }
            if (!accepted_any && round > 0) return slowest_refusal;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the port never filled up";
        return slowest_refusal;
    }

    Watchdog watchdog{30};
    PseudoTerminal pty;
    StreamCapture console{std::cout};  // outlives the link, so its closing line is captured too
    TTLCommunicator link{TTL_BAUDRATE};
};

TEST_F(TTLDevice, ConnectsWithTheUsualConsoleLines) {
    EXPECT_TRUE(link.connect());
    EXPECT_TRUE(link.is_connected());
    link.close();
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(console.text(), "Attempting to connect to TTL device on port: " + pty.slave_path() +
                                  " at baud rate: 115200\n"
                                  "TTL connection established.\n"
                                  "TTL connection closed.\n");
}

TEST_F(TTLDevice, WireCarriesEachMessageFollowedByOneNewline) {
    ASSERT_TRUE(link.connect());
    console.clear();
    EXPECT_TRUE(link.send_data("s r 10 -10"));
    EXPECT_TRUE(link.send_data("s b 0 0"));
    EXPECT_EQ(pty.drain(), "s r 10 -10\ns b 0 0\n");
    EXPECT_EQ(console.text(), "Sending TTL data: s r 10 -10\nSending TTL data: s b 0 0\n");
}

// Reconnecting reopens the port and closing releases it: no descriptor leaks.
TEST_F(TTLDevice, ReconnectAndCloseReleaseThePort) {
    const std::size_t before = open_descriptor_count();
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(open_descriptor_count(), before + 1);
    EXPECT_TRUE(link.send_data("s r 1 2"));
    EXPECT_EQ(pty.drain(), "s r 1 2\n");
    link.close();
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(TTLCommunicatorTestPeer::descriptor(link), -1);
}

// Sends to a full buffer give up within a few milliseconds; the link stays up.
// (The kernel frees some room now and then, so a later send may still fit.)
TEST_F(TTLDevice, FullOutputBufferDropsTheMessageWithoutStalling) {
    ASSERT_TRUE(link.connect());
    console.clear();
    int sent = 0;
    const auto refused_after = fill_output_buffer("s r 10 -10", sent);
    EXPECT_GT(sent, 0);
    EXPECT_LT(refused_after, NO_STALL_BOUND);
    EXPECT_TRUE(link.is_connected());

    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        link.send_data("s r 10 -10");
        EXPECT_LT(Clock::now() - start, NO_STALL_BOUND);
    }
    EXPECT_TRUE(link.is_connected());

    // Once the receiver reads again, messages go through.
    pty.drain();
    EXPECT_TRUE(link.send_data("s r 3 4"));
    const std::vector<std::string> lines = split_lines(pty.drain());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "s r 3 4");

    // Each dropped message was logged as "Sending ..." like the others; the
    // shutdown says how many never went out.
    console.clear();
    link.close();
    std::smatch dropped;
    const std::string text = console.text();
    ASSERT_TRUE(std::regex_match(
        text, dropped, std::regex("TTL messages dropped: ([0-9]+)\nTTL connection closed.\n")))
        << text;
    EXPECT_GE(std::stoi(dropped[1]), 1);
    EXPECT_LE(std::stoi(dropped[1]), 25);
}

// A timed-out send that left part of a message on the wire finishes that
// message before the next one, so no two messages run together.
TEST_F(TTLDevice, TimedOutSendKeepsMessagesFramed) {
    ASSERT_TRUE(link.connect());
    console.clear();
    // Long messages make it practically certain the last one only partly fits.
    const std::string payload(1000, '7');
    auto message = [&](int index) { return "s r " + std::to_string(index) + " " + payload; };

    int sent = 0;
    for (; sent < 1000 && link.send_data(message(sent)); ++sent) {
    }
    ASSERT_LT(sent, 1000) << "the port never filled up";
    std::string stream = pty.drain();
    ASSERT_FALSE(stream.empty());
    EXPECT_NE(stream.back(), '\n') << "the refused send left no partial message to test with";

    EXPECT_TRUE(link.send_data(message(sent + 1)));
    stream += pty.drain();
    ASSERT_EQ(stream.back(), '\n');

    const std::vector<std::string> lines = split_lines(stream);
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) {
        ASSERT_EQ(lines[i], message(static_cast<int>(i))) << "line " << i;
    }
    // The partly written message, completed, then the new one.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(sent) + 2);
    EXPECT_EQ(lines[lines.size() - 2], message(sent));
    EXPECT_EQ(lines.back(), message(sent + 1));
    // The partly written message was finished, so none counts as dropped.
    console.clear();
    link.close();
    EXPECT_EQ(console.text(), "TTL connection closed.\n");
}

void ignore_alarm(int) {}

// Signals arriving while a send waits for room interrupt poll() and write();
// that is neither a lost device nor a reason to wait past the budget.
TEST_F(TTLDevice, SignalsDuringASendAreNotMistakenForALostDevice) {
    ASSERT_TRUE(link.connect());
    console.clear();
    int sent = 0;
    fill_output_buffer("s r 10 -10", sent);

    struct sigaction action {};
    action.sa_handler = ignore_alarm;  // no SA_RESTART: blocked calls fail with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    const itimerval every_half_millisecond{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &every_half_millisecond, nullptr);

    int refused = 0;
    Clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        refused += link.send_data("s r 10 -10") ? 0 : 1;
        slowest = std::max(slowest, Clock::now() - start);
    }

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);

    EXPECT_GT(refused, 0) << "the sends never had to wait";
    EXPECT_LT(slowest, NO_STALL_BOUND);
    EXPECT_TRUE(link.is_connected());
}

TEST_F(TTLDevice, LostDeviceDisconnectsOnceAndLaterSendsAreSilent) {
    ASSERT_TRUE(link.connect());
    console.clear();
    pty.close_master();

    EXPECT_FALSE(link.send_data("s r 10 -10"));
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(TTLCommunicatorTestPeer::descriptor(link), -1);
    const std::string after_loss = console.text();
    EXPECT_EQ(after_loss.rfind(
                  "Sending TTL data: s r 10 -10\nTTL device " + pty.slave_path() + " lost: ", 0),
              0u)
        << after_loss;
    EXPECT_EQ(split_lines(after_loss).size(), 2u) << after_loss;
    EXPECT_NE(after_loss.find(" (messages dropped: 1)\n"), std::string::npos) << after_loss;

    console.clear();
    EXPECT_FALSE(link.send_data("s r 10 -10"));
    link.close();
    EXPECT_EQ(console.text(), "");
}

struct ConnectFailure {
    const char* label;
    const char* path;  // nullptr: the pseudo-terminal
    int baudrate;
    const char* notice;  // after "<path>: "
};

class TTLDeviceConnectFailure : public ::testing::TestWithParam<ConnectFailure> {};

TEST_P(TTLDeviceConnectFailure, ReturnsFalseWithOneNoticeAndRefusesSends) {
    const ConnectFailure& c = GetParam();
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const std::string path = c.path ? c.path : pty.slave_path();
    StreamCapture console(std::cout);
    TTLCommunicator link(c.baudrate);
    TTLCommunicatorTestPeer::point_at(link, path);
    const std::size_t before = open_descriptor_count();

    EXPECT_FALSE(link.connect());
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(console.text(), "Attempting to connect to TTL device on port: " + path +
                                  " at baud rate: " + std::to_string(c.baudrate) + "\n" + c.notice +
                                  "\n");
    EXPECT_EQ(open_descriptor_count(), before);

    console.clear();
    EXPECT_FALSE(link.send_data("s r 10 -10"));
    link.close();
    EXPECT_EQ(console.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TTLDeviceConnectFailure,
    ::testing::Values(
        ConnectFailure{"Missing", "/nonexistent/ttyUSB0", TTL_BAUDRATE,
                       "Failed to open TTL device /nonexistent/ttyUSB0: No such file or directory"},
        ConnectFailure{"NotATerminal", "/dev/null", TTL_BAUDRATE,
                       "Failed to configure TTL device /dev/null: Inappropriate ioctl for device"},
        ConnectFailure{"UnsupportedBaudRate", "/dev/null", 12345,
                       "Failed to configure TTL device /dev/null: unsupported baud rate 12345"},
        ConnectFailure{"ZeroBaudRate", "/dev/null", 0,
                       "Failed to configure TTL device /dev/null: unsupported baud rate 0"}),
    [](const auto& info) { return std::string(info.param.label); });

class TTLDeviceLineSettings : public ::testing::TestWithParam<std::pair<int, speed_t>> {};

// Raw 8N1 without flow control at the requested rate, as seen on the slave,
// whatever state the last program that used the port left it in.
TEST_P(TTLDeviceLineSettings, PortIsRaw8N1AtTheRequestedRate) {
    const auto [baudrate, speed] = GetParam();
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    termios settings{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &settings), 0);
    settings.c_cflag |= CRTSCTS | CSTOPB;
    settings.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    settings.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ::cfsetspeed(&settings, B50);
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &settings), 0);

    StreamCapture console(std::cout);
    TTLCommunicator link(baudrate);
    TTLCommunicatorTestPeer::point_at(link, pty.slave_path());
    ASSERT_TRUE(link.connect());

    ASSERT_EQ(::tcgetattr(pty.slave(), &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), speed);
    EXPECT_EQ(::cfgetispeed(&settings), speed);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, TTLDeviceLineSettings,
                         ::testing::Values(std::pair<int, speed_t>{TTL_BAUDRATE, B115200},
                                           std::pair<int, speed_t>{9600, B9600},
                                           std::pair<int, speed_t>{921600, B921600}),
                         [](const auto& info) { return std::to_string(info.param.first); });

// Without the adapter the program warns at start-up and runs on with a link
// that refuses every message; shutdown closes nothing.
TEST(TTLDeviceStartUp, MissingAdapterWarnsAndTheRunGoesOnWithoutSending) {
    if (::access("/dev/ttyUSB0", F_OK) == 0) GTEST_SKIP() << "a USB-TTL adapter is attached";
    StreamCapture console(std::cout);
    std::unique_ptr<TTLCommunicator> ttl = setup_control_output(true);
    ASSERT_NE(ttl, nullptr);
    EXPECT_FALSE(ttl->is_connected());
    EXPECT_EQ(
        console.text(),
        "Attempting to connect to TTL device on port: /dev/ttyUSB0 at baud rate: 115200\n"
        "Failed to open TTL device /dev/ttyUSB0: No such file or directory\n"
        "Warning: Cannot establish TTL connection, will continue running but not send data\n");

    console.clear();
    const cv::Point2f target(330.9f, 229.5f);
    output_control_data(&target, "red", 0, ttl.get(), cv::Point2f(320.0f, 240.0f), true, true);
    teardown_control_output(ttl);
    EXPECT_EQ(ttl, nullptr);
    EXPECT_EQ(console.text(), "");
}

}  // namespace
