#pragma once
#include <string>

// Serial link to the gimbal controller. The default build only echoes control
// messages on standard output; the device build (TTLDeviceBackend.cpp) writes
// them to the port as well.
class TTLCommunicator {
public:
    explicit TTLCommunicator(int baudrate);
    ~TTLCommunicator();
    TTLCommunicator(const TTLCommunicator&) = delete;
    TTLCommunicator& operator=(const TTLCommunicator&) = delete;

    bool connect();
    void close();
    bool send_data(const std::string& data);
    bool is_connected() const { return connected; }

private:
    friend class TTLCommunicatorTestPeer;  // tests point the link at a pseudo-terminal

    // The back end's part: the port, and handing one message to it.
    bool open_serial_port();
    void close_serial_port();
    bool write_message(const std::string& data);

    std::string port_name;
    int baudrate;
    bool connected;
    int fd = -1;  // open port descriptor in the device build; -1 otherwise
    // Bytes of a message that a timed-out send left half-written. They go out
    // before the next message so two messages never run together on the wire.
    std::string unsent_tail;
    // Messages the port had no room for (none of their bytes went out), for
    // the lost-device and shutdown lines.
    long long dropped_messages = 0;
};
