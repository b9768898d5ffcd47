# cmake -DSOURCE=<project> -DWORK=<scratch dir> -P check_device_guard.cmake
# A device build on the built-in virtual camera is refused unless asked for by
# name, with both ways out in the message; the robot's build (a camera SDK
# under MVSDK_ROOT) and the explicit request both configure.
function(configure_device_build result errors_out)
  file(REMOVE_RECURSE "${WORK}/build")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/build" -G Ninja -DARMOR_SERIAL=device
            -DARMOR_BUILD_TESTS=OFF -DARMOR_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
  set(${result} ${status} PARENT_SCOPE)
  set(${errors_out} "${errors}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")

configure_device_build(status errors)
if(status EQUAL 0)
  message(FATAL_ERROR "a device build on the virtual camera was configured without being asked for")
endif()
if(NOT errors MATCHES "-DARMOR_VIRTUAL_CAMERA_ON_DEVICE=ON" OR NOT errors MATCHES "-DMVSDK_ROOT=")
  message(FATAL_ERROR "refused, but not for the virtual camera on the device link:\n${errors}")
endif()

configure_device_build(status errors -DARMOR_VIRTUAL_CAMERA_ON_DEVICE=ON)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the explicit request was refused:\n${errors}")
endif()

# Configuring only looks the SDK up, so its files need only be there.
set(sdk "${WORK}/sdk")
file(MAKE_DIRECTORY "${sdk}/include" "${sdk}/lib")
file(COPY "${SOURCE}/platform/mvsdk/CameraApi.h" "${SOURCE}/platform/mvsdk/CameraDefine.h"
          "${SOURCE}/platform/mvsdk/CameraStatus.h" DESTINATION "${sdk}/include")
file(TOUCH "${sdk}/lib/libMVSDK.so")
configure_device_build(status errors -DMVSDK_ROOT=${sdk})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the robot's build (device link, camera SDK) was refused:\n${errors}")
endif()

file(REMOVE_RECURSE "${WORK}")
