# The program armor_aim: the frame loop's rules, and the program run as a process.
armor_test(test_frame_loop SOURCES app/test_frame_loop.cpp LIBS armor_stage)
# The program's own start-up: stop signals, the display check, the build's line.
armor_test(test_app_startup SOURCES app/test_stop_signals.cpp app/test_display_check.cpp
           app/test_build_info.cpp LIBS armor_app)
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  target_compile_definitions(test_app_startup PRIVATE ARMOR_HAVE_VIRTUAL_CAMERA=1)
  # Stops by signal and runs without a display, in every build. The device
  # build's cases publish a pseudo-terminal as the system-wide /dev/ttyUSB0,
  # which other tests would see, so there they run alone.
  set(app_port_serial)
  if(ARMOR_SERIAL STREQUAL "device")
    set(app_port_serial RUN_SERIAL)
  endif()
  armor_test(test_app_stop SOURCES e2e/test_app_stop.cpp e2e/test_app_display.cpp
             LIBS util LABELS e2e ${app_port_serial})
  add_dependencies(test_app_stop armor_aim)

  # cmake itself refuses a device build on this camera unless asked for by name,
  # and configures the robot's build.
  add_test(NAME BuildGuard.DeviceLinkOnTheVirtualCameraIsRefused
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/device-guard
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_device_guard.cmake)
  set_tests_properties(BuildGuard.DeviceLinkOnTheVirtualCameraIsRefused PROPERTIES LABELS unit)
  if(ARMOR_SERIAL STREQUAL "device")
    target_compile_definitions(test_app_stop PRIVATE ARMOR_SERIAL_DEVICE=1)
  endif()
endif()

# The program as a build with -DARMOR_PROFILE=profiles/blue.yaml makes it:
# the same main.cpp, compiled with the blue profile's header.
armor_built_in_profile(test_blue_profile ${PROJECT_SOURCE_DIR}/profiles/blue.yaml
                       ${CMAKE_CURRENT_BINARY_DIR}/blue-profile)
add_executable(armor_aim_blue ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_include_directories(armor_aim_blue PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/blue-profile)
target_link_libraries(armor_aim_blue PRIVATE armor_core armor_app)
add_dependencies(armor_aim_blue test_blue_profile)
set_target_properties(armor_aim_blue PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  target_compile_definitions(test_frame_loop PRIVATE ARMOR_HAVE_VIRTUAL_CAMERA=1)

  # End to end against the virtual camera; they start the built program and
  # expect the echo link's console lines (the device build needs a real port).
  if(ARMOR_SERIAL STREQUAL "echo")
    armor_test(test_app SOURCES e2e/test_app.cpp LIBS mvsim_scene LABELS e2e)
    # The slow runs (Xvfb keyboard, valgrind): each brings its own display or log.
    armor_test(test_app_slow SOURCES e2e/test_app_slow.cpp LABELS slow)
    add_dependencies(test_app armor_aim armor_aim_blue)
    add_dependencies(test_app_slow armor_aim armor_aim_blue)
  endif()
endif()
