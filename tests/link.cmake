# Serial link: the echo build checks the console contract; the device build
# drives the real termios path over a pseudo-terminal pair.
if(ARMOR_SERIAL STREQUAL "device")
  armor_test(test_ttl_device SOURCES link/test_ttl_device.cpp LIBS armor_link armor_stage util)
else()
  armor_test(test_ttl_echo SOURCES link/test_ttl_echo.cpp LIBS armor_link)
endif()
