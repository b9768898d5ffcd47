// The stop signals only record a request; the process lives on to shut down
// in order. Each case runs in a child process of its own (a death test), so
// the recorded request and the installed handlers never leak between cases.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "StopSignals.h"

namespace {

struct SignalCase {
    const char* name;
    int sig;
};

class StopSignal : public testing::TestWithParam<SignalCase> {};

// Exit codes of the child: 0 is the behaviour wanted, the others say what went wrong.
enum ChildOutcome { kRecorded = 0, kRequestedEarly = 1, kNotRecorded = 2, kWrongSignal = 3 };

TEST_P(StopSignal, OnlyRecordsTheRequestAndTheFirstSignalWins) {
    const int sig = GetParam().sig;
    EXPECT_EXIT(
        {
            install_stop_signals();
            if (stop_requested() || stop_signal() != 0) std::_Exit(kRequestedEarly);
            raise(sig);
            if (!stop_requested()) std::_Exit(kNotRecorded);
            // A second signal during the shutdown neither kills nor relabels it.
            raise(sig == SIGTERM ? SIGINT : SIGTERM);
            std::_Exit(stop_signal() == sig ? kRecorded : kWrongSignal);
        },
        testing::ExitedWithCode(kRecorded), "");
}

TEST_P(StopSignal, ASignalIgnoredAtStartStaysIgnored) {
    const int sig = GetParam().sig;
    EXPECT_EXIT(
        {
            signal(sig, SIG_IGN);  // as nohup or a background job leaves it
            install_stop_signals();
            raise(sig);
            std::_Exit(stop_requested() ? kRequestedEarly : kRecorded);
        },
        testing::ExitedWithCode(kRecorded), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal,
                         testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT},
                                         SignalCase{"Hup", SIGHUP}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

TEST(StopSignalRead, ABlockingCallResumesAndTheRequestIsSeenWhenItReturns) {
    // The camera read and console writes block in system calls; with the
    // handler installed they are neither cut short nor lose the request.
    EXPECT_EXIT(
        {
            install_stop_signals();
            int fds[2];
            if (pipe(fds) != 0) std::_Exit(10);
            if (fork() == 0) {
                usleep(50 * 1000);
                kill(getppid(), SIGTERM);
                usleep(50 * 1000);
                const char byte = 'x';
                (void)!write(fds[1], &byte, 1);
                std::_Exit(0);
            }
            char got = 0;
            const ssize_t n = read(fds[0], &got, 1);  // interrupted by the signal, then resumed
            std::_Exit(n == 1 && got == 'x' && stop_requested() ? kRecorded : kNotRecorded);
        },
        testing::ExitedWithCode(kRecorded), "");
}

}  // namespace
