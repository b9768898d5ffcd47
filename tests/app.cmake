# The program armor_aim: the frame loop's rules, and the program run as a process.
armor_test(test_frame_loop SOURCES unit/test_frame_loop.cpp LIBS armor_stage)

# The program as a build with -DARMOR_PROFILE=profiles/blue.yaml makes it:
# the same main.cpp, compiled with the blue profile's header.
armor_built_in_profile(test_blue_profile ${PROJECT_SOURCE_DIR}/profiles/blue.yaml
                       ${CMAKE_CURRENT_BINARY_DIR}/blue-profile)
add_executable(armor_aim_blue ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_include_directories(armor_aim_blue PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/blue-profile)
target_link_libraries(armor_aim_blue PRIVATE armor_core)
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
