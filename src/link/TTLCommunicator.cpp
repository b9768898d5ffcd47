#include "TTLCommunicator.h"

#include <iostream>

// What the link does around the port; the port itself is the back end's
// (TTLDeviceBackend.cpp writes to the device, TTLEchoBackend.cpp only echoes).

TTLCommunicator::TTLCommunicator(int baudrate)
    : port_name("/dev/ttyUSB0"), baudrate(baudrate), connected(false) {}

TTLCommunicator::~TTLCommunicator() { close(); }

bool TTLCommunicator::connect() {
    std::cout << "Attempting to connect to TTL device on port: " << port_name
              << " at baud rate: " << baudrate << std::endl;
    // open_serial_port() writes its own failure notice.
    connected = open_serial_port();
    if (connected) std::cout << "TTL connection established." << std::endl;
    return connected;
}

void TTLCommunicator::close() {
    if (!connected) return;
    close_serial_port();
    connected = false;
    if (dropped_messages > 0)
        std::cout << "TTL messages dropped: " << dropped_messages << std::endl;
    std::cout << "TTL connection closed." << std::endl;
}

bool TTLCommunicator::send_data(const std::string& data) {
    if (!connected) return false;
    std::cout << "Sending TTL data: " << data << std::endl;
    return write_message(data);
}
