// The device back end: raw 8N1 on the serial port, writes that never hold up
// the frame loop for longer than a few milliseconds.
#include "TTLCommunicator.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Longest one send may hold up the frame loop. At 115200 baud a control
// message takes about 1.5 ms on the wire, so this only runs out when the
// adapter stops taking bytes.
constexpr std::chrono::milliseconds SEND_BUDGET{5};

// The wire terminator the receiver splits messages on.
constexpr char MESSAGE_TERMINATOR = '\n';

std::optional<speed_t> speed_for(int baudrate) {
    switch (baudrate) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 500000:
            return B500000;
        case 576000:
            return B576000;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 1152000:
            return B1152000;
        case 1500000:
            return B1500000;
        case 2000000:
            return B2000000;
        case 2500000:
            return B2500000;
        case 3000000:
            return B3000000;
        case 3500000:
            return B3500000;
        case 4000000:
            return B4000000;
        default:
            return std::nullopt;
    }
}

// Raw 8N1 at `speed`, no flow control of either kind, non-blocking reads.
bool configure_port(int fd, speed_t speed) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return false;
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;  // CLOCAL: adapters have no carrier line
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) return false;
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

enum class WriteOutcome { complete, timed_out, lost };

struct WriteResult {
    WriteOutcome outcome;
    std::size_t written;  // bytes the port took
    std::string failure;  // why the port is lost
};

// Waits until the port can take bytes again, the deadline passes, or the port fails.
WriteResult wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return {WriteOutcome::timed_out, 0, {}};
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(remaining));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {WriteOutcome::lost, 0, std::strerror(errno)};
        }
        if (ready == 0) return {WriteOutcome::timed_out, 0, {}};
        if (entry.revents & POLLNVAL) return {WriteOutcome::lost, 0, std::strerror(EBADF)};
        if (entry.revents & (POLLHUP | POLLERR)) return {WriteOutcome::lost, 0, "device hung up"};
        if (entry.revents & POLLOUT) return {WriteOutcome::complete, 0, {}};
    }
}

// Hands `bytes` to the non-blocking port, as many as it takes before the deadline.
WriteResult write_until(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t taken = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (taken > 0) {
            written += static_cast<std::size_t>(taken);
            continue;
        }
        if (taken < 0 && errno == EINTR) continue;
        if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // EIO, ENXIO, ENODEV, EBADF...: the adapter is gone or unusable.
            return {WriteOutcome::lost, written, std::strerror(errno)};
        }
        WriteResult waited = wait_writable(fd, deadline);
        if (waited.outcome != WriteOutcome::complete) {
            waited.written = written;
            return waited;
        }
    }
    return {WriteOutcome::complete, written, {}};
}

}  // namespace

bool TTLCommunicator::write_message(const std::string& data) {
    const auto deadline = Clock::now() + SEND_BUDGET;

    // A message is never started while the previous one is still half-written.
    WriteResult result{WriteOutcome::complete, 0, {}};
    if (!unsent_tail.empty()) {
        result = write_until(fd, unsent_tail, deadline);
        unsent_tail.erase(0, result.written);
    }
    bool message_started = false;
    if (result.outcome == WriteOutcome::complete) {
        std::string message = data;
        message += MESSAGE_TERMINATOR;
        result = write_until(fd, message, deadline);
        message_started = result.written > 0;
        // Bytes already on the wire cannot be taken back: the rest goes out first next time.
        if (result.outcome == WriteOutcome::timed_out && message_started) {
            unsent_tail = message.substr(result.written);
        }
    }
    if (result.outcome != WriteOutcome::complete && !message_started) ++dropped_messages;

    if (result.outcome == WriteOutcome::lost) {
        std::cout << "TTL device " << port_name << " lost: " << result.failure
                  << " (messages dropped: " << dropped_messages << ")" << std::endl;
        close_serial_port();
        connected = false;
    }
    // A message the port cannot take within the budget is dropped, not queued:
    // a late aim offset is stale, and waiting would stall the frame loop.
    return result.outcome == WriteOutcome::complete;
}

bool TTLCommunicator::open_serial_port() {
    close_serial_port();  // a repeated connect() reopens the port
    const std::optional<speed_t> speed = speed_for(baudrate);
    if (!speed) {
        std::cout << "Failed to configure TTL device " << port_name << ": unsupported baud rate "
                  << baudrate << std::endl;
        return false;
    }
    // O_NOCTTY: the port never becomes our controlling terminal, so a hang-up
    // cannot send us SIGHUP. O_NONBLOCK: writes never wait on a stalled adapter.
    fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::cout << "Failed to open TTL device " << port_name << ": " << std::strerror(errno)
                  << std::endl;
        return false;
    }
    if (!configure_port(fd, *speed)) {
        const int error = errno;
        close_serial_port();
        std::cout << "Failed to configure TTL device " << port_name << ": " << std::strerror(error)
                  << std::endl;
        return false;
    }
    return true;
}

void TTLCommunicator::close_serial_port() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    unsent_tail.clear();
}
