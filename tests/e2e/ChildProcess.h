/*
 * A child is spawned into its own process group with both outputs on pipes, and the parent
 * collects them only while it is inside one of the waiting calls. Waiting alternates between
 * reaping with WNOHANG and polling the pipes, so neither a full pipe nor a silent child stalls it.
 * Once the child is reaped, its status is stored and no further signal goes to its group. The free
 * functions around the class look up programs and pick captured text apart line by line.
 */
#pragma once
// Runs a program as a child process with a controlled environment, capturing
// its standard output and standard error separately, for end-to-end tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace e2e {

using Environment = std::map<std::string, std::string>;

// After a timeout the child is killed, so exit_code normally stays -1 and term_signal holds
// SIGKILL; check timed_out before reading either.
struct ProcessResult {
    bool timed_out = false;
    int exit_code = -1;   // valid when the child exited normally
    int term_signal = 0;  // nonzero when a signal ended it
    std::string out;
    std::string err;
};

// A final newline adds no extra entry, while blank lines in between are kept: "a\n\nb\n" gives
// "a", "", "b", and empty text gives no lines.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
    // compare clamps the count to the text's length, so a text shorter than the prefix compares
    // unequal instead of reading past its end.
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline int count_lines_starting_with(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : split_lines(text)) n += starts_with(line, prefix) ? 1 : 0;
    return n;
}

inline bool has_line(const std::string& text, const std::string& wanted) {
    for (const std::string& line : split_lines(text))
        if (line == wanted) return true;
    return false;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks a program up on PATH; empty when absent.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory, so "/usr/bin::/bin" also tries
        // "./name".
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A private directory that is removed with everything in it.
using TempDir = ::TempFolder;

// One running child. Its output is drained into out()/err() while waiting.
// The destructor kills and reaps a child that is still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                 const std::vector<int>& keep_fds = {}) {
        int out_pipe[2];
        int err_pipe[2];
        // Close-on-exec keeps the original pipe descriptors out of the child; the copies that dup2
        // makes on 1 and 2 do not inherit the flag and survive exec.
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        // dup2 onto the same number keeps a descriptor open across exec.
        for (int fd : keep_fds) {
            // The flag is cleared in the parent just for the spawn and set again afterwards, so
            // later children do not inherit these descriptors. They come back close-on-exec
            // whatever their state was before.
            int flags = fcntl(fd, F_GETFD);
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group, so a kill reaches helpers it started.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

        std::vector<std::string> env_strings;
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        std::vector<char*> envp;
        // Pointers are taken only after env_strings is complete, because a push_back that
        // reallocates would move the strings and leave earlier pointers dangling. The arguments
        // below follow the same order.
        for (std::string& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (std::string& s : args) argp.push_back(s.data());
        argp.push_back(nullptr);

        // posix_spawn does no PATH search, so argv[0] must be a usable path, such as one from
        // find_program. It returns the error number itself, which is why rc and not errno goes to
        // strerror.
        const int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (int fd : keep_fds) {
            int flags = fcntl(fd, F_GETFD);
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // With the parent's write ends closed above, a read can reach end of file once the child's
        // side has closed them.
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (rc != 0) {
            // The destructor does not run when a constructor throws, so the read ends must be
            // released here.
            close_pipes();
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }

    ~ChildProcess() {
        if (running()) {
            // The kill has to come first, since the waitpid below blocks until the child is gone.
            kill_group(SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        close_pipes();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // True while the child has not been reaped; reaps it when it has ended.
    bool running() {
        if (pid_ < 0 || reaped_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) record_exit(status);
        return !reaped_;
    }

    // Drains output until `done(out, err)` holds, the child ends, or the timeout.
    bool wait_for(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done(out_, err_)) return true;
            // An ended child may have left output in the pipes, so the loop goes on while pump
            // still finds some, and done is tested once more on the final text.
            if (!running() && !pump(0)) return done(out_, err_);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Slices of at most 50 ms let the loop notice an exit that the pipes do not show, for
            // instance when a helper still holds them open. With 120 ms left the limits are 50, 50
            // and 20.
            pump(static_cast<int>(std::min<long long>(left.count(), 50)));
        }
    }

    // Waits for the end; on expiry kills the child and reports the timeout.
    ProcessResult wait(std::chrono::milliseconds timeout) {
        const bool ended = wait_for(
            [this](const std::string&, const std::string&) { return !running(); }, timeout);
        ProcessResult result;
        if (!ended) {
            kill_group(SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            record_exit(status);
            result.timed_out = true;
        }
        // The wait above stops as soon as the child is reaped, so the remaining output is
        // collected here. A zero timeout ends the loop when nothing is ready, even if a helper
        // keeps a pipe open.
        while (pump(0)) {
        }
        result.exit_code = exit_code_;
        result.term_signal = term_signal_;
        result.out = out_;
        result.err = err_;
        return result;
    }

    void kill_group(int sig) {
        // The negative pid addresses the whole group, whose id equals the child's pid. After
        // reaping, that number may be reused, hence the guard.
        if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
    }

private:
    void record_exit(int status) {
        reaped_ = true;
        if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    }

    // Reads what is available within timeout_ms; false when both pipes are at EOF.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        const int n = poll(fds, 2, timeout_ms);
        // A quiet interval counts as still open only with a positive timeout; pump(0) returns
        // false when nothing is ready, which the draining loops rely on to stop.
        if (n <= 0) return n == 0 && (out_fd_ >= 0 || err_fd_ >= 0) && timeout_ms > 0;
        drain(fds[0], out_fd_, out_);
        drain(fds[1], err_fd_, err_);
        return out_fd_ >= 0 || err_fd_ >= 0;
    }

    static void drain(const pollfd& p, int& fd, std::string& sink) {
        // A hang-up also leads to a read, because buffered data may remain and only a read of 0
        // bytes closes the descriptor. One read per call is enough, as poll reports leftovers
        // again.
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buf[65536];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            sink.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(fd);
            // poll ignores negative descriptors, so a finished pipe drops out while the other is
            // still read.
            fd = -1;
        }
    }

    void close_pipes() {
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    int term_signal_ = 0;
    std::string out_;
    std::string err_;
};

inline ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env,
                                 std::chrono::milliseconds timeout) {
    ChildProcess child(argv, env);
    return child.wait(timeout);
}

}  // namespace e2e
