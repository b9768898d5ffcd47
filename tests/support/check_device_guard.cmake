# cmake -DSOURCE=<project> -DWORK=<scratch dir> -P check_device_guard.cmake
# A device build on the built-in virtual camera, configured without asking for
# that pairing, must be refused, with the way to ask for it in the message.
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -G Ninja -DARMOR_SERIAL=device
          -DARMOR_BUILD_TESTS=OFF -DARMOR_BUILD_BENCH=OFF
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${WORK}")
if(status EQUAL 0)
  message(FATAL_ERROR "a device build on the virtual camera was configured without being asked for")
endif()
string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
if(NOT errors MATCHES "-DARMOR_VIRTUAL_CAMERA_ON_DEVICE=ON" OR NOT errors MATCHES "-DMVSDK_ROOT=")
  message(FATAL_ERROR "refused, but not for the virtual camera on the device link:\n${errors}")
endif()
