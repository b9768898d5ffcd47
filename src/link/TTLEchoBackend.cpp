// The echo back end: no port is opened; the link only prints what it would send.
#include "TTLCommunicator.h"

bool TTLCommunicator::write_message(const std::string&) { return true; }

bool TTLCommunicator::open_serial_port() { return true; }

void TTLCommunicator::close_serial_port() {}
