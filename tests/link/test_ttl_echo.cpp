// The echo-only link: its whole behaviour is its state, results and console lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TTLCommunicator.h"
#include "config.h"
#include "support/StreamCapture.h"

namespace {

// The rate is spelled out here while the tests build their links from TTL_BAUDRATE, so changing
// that constant means changing this text too.
const std::string ATTEMPT_LINE =
    "Attempting to connect to TTL device on port: /dev/ttyUSB0 at baud rate: 115200\n";
const std::string ESTABLISHED_LINE = "TTL connection established.\n";
const std::string CLOSED_LINE = "TTL connection closed.\n";

TEST(TTLEcho, ConnectAnnouncesPortAndBaudRateAndSucceeds) {
    TTLCommunicator link(TTL_BAUDRATE);
    StreamCapture console(std::cout);
    EXPECT_TRUE(link.connect());
    EXPECT_TRUE(link.is_connected());
    EXPECT_EQ(console.text(), ATTEMPT_LINE + ESTABLISHED_LINE);
}

TEST(TTLEcho, ConnectReportsTheBaudRateItWasBuiltWith) {
    // A rate other than the 115200 in ATTEMPT_LINE, so a rate fixed in the printed text would fail
    // here.
    TTLCommunicator link(9600);
    StreamCapture console(std::cout);
    link.connect();
    EXPECT_EQ(console.text(),
              "Attempting to connect to TTL device on port: /dev/ttyUSB0 at baud rate: 9600\n" +
                  ESTABLISHED_LINE);
}

TEST(TTLEcho, ConnectedLinkEchoesEachMessageVerbatim) {
    TTLCommunicator link(TTL_BAUDRATE);
    // Connecting before the capture starts keeps the two connect lines out of the expected text.
    link.connect();
    StreamCapture console(std::cout);
    EXPECT_TRUE(link.send_data("s r 10 -10"));
    EXPECT_TRUE(link.send_data("s blue 0 0"));
    // An empty message still counts as sent: it returns true and prints the bare prefix with its
    // newline.
    EXPECT_TRUE(link.send_data(""));
    EXPECT_EQ(console.text(),
              "Sending TTL data: s r 10 -10\n"
              "Sending TTL data: s blue 0 0\n"
              "Sending TTL data: \n");
}

// Construction, sends before connect() and after close(): nothing is printed.
TEST(TTLEcho, UnconnectedLinkRefusesSilently) {
    StreamCapture console(std::cout);
    // Held by pointer so that reset() below runs the destructor while the console is still
    // captured, before the text is compared.
    auto link = std::make_unique<TTLCommunicator>(TTL_BAUDRATE);
    EXPECT_FALSE(link->is_connected());
    EXPECT_FALSE(link->send_data("s r 10 -10"));
    link->close();
    link.reset();
    EXPECT_EQ(console.text(), "");

    TTLCommunicator closed(TTL_BAUDRATE);
    closed.connect();
    closed.close();
    // Drops the lines of connect() and close(), leaving only what the refused send might print.
    console.clear();
    EXPECT_FALSE(closed.is_connected());
    EXPECT_FALSE(closed.send_data("s r 10 -10"));
    EXPECT_EQ(console.text(), "");
}

TEST(TTLEcho, OnlyTheFirstCloseReportsAndTheDestructorStaysSilent) {
    StreamCapture console(std::cout);
    {
        // The inner scope destroys the link before the comparison, so a line printed by the
        // destructor would be in the captured text.
        TTLCommunicator link(TTL_BAUDRATE);
        link.connect();
        console.clear();
        link.close();
        link.close();
    }
    EXPECT_EQ(console.text(), CLOSED_LINE);
}

TEST(TTLEcho, DestroyingAConnectedLinkClosesIt) {
    StreamCapture console(std::cout);
    {
        TTLCommunicator link(TTL_BAUDRATE);
        link.connect();
        // With the connect lines gone, the closing line can only come from the destructor at the
        // end of this scope.
        console.clear();
    }
    EXPECT_EQ(console.text(), CLOSED_LINE);
}

// connect() has no guard: a second call repeats its lines, and a closed link
// can be connected again.
TEST(TTLEcho, ConnectCanBeRepeatedAndFollowsClose) {
    TTLCommunicator link(TTL_BAUDRATE);
    StreamCapture console(std::cout);
    EXPECT_TRUE(link.connect());
    EXPECT_TRUE(link.connect());
    link.close();
    EXPECT_TRUE(link.connect());
    EXPECT_TRUE(link.send_data("s r 1 2"));
    // The link is still connected here, so the text holds one closing line, from the explicit
    // close(). The destructor runs after this check.
    EXPECT_EQ(console.text(), ATTEMPT_LINE + ESTABLISHED_LINE + ATTEMPT_LINE + ESTABLISHED_LINE +
                                  CLOSED_LINE + ATTEMPT_LINE + ESTABLISHED_LINE +
                                  "Sending TTL data: s r 1 2\n");
}

}  // namespace
