#pragma once
// Helpers shared by the serial link tests.
#include <iostream>
#include <sstream>
#include <string>

// Collects everything written to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture() : previous(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return buffer.str(); }
    void clear() { buffer.str(""); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};
