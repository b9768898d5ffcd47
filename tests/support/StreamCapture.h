#pragma once
// Redirection of the standard streams into strings, for tests that check what
// a component prints.
#include <iostream>
#include <sstream>
#include <string>

// Collects everything written to one stream (std::cout, std::cerr...) while it
// lives, and puts the stream's own buffer back when destroyed.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream)
        : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(previous_); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    void clear() { buffer_.str(""); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Both console streams at once, kept apart so a test can tell which one a line went to.
class ConsoleCapture {
public:
    std::string out() const { return out_.text(); }
    std::string err() const { return err_.text(); }
    void clear() {
        out_.clear();
        err_.clear();
    }

private:
    StreamCapture out_{std::cout};
    StreamCapture err_{std::cerr};
};
