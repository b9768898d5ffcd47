# The program armor_aim: the frame loop's rules, and the program run as a process.
armor_test(test_frame_loop SOURCES unit/test_frame_loop.cpp LIBS armor_stage)
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  target_compile_definitions(test_frame_loop PRIVATE ARMOR_HAVE_VIRTUAL_CAMERA=1)

  # End to end against the virtual camera; they start the built program and
  # expect the echo link's console lines (the device build needs a real port).
  if(ARMOR_SERIAL STREQUAL "echo")
    armor_test(test_app SOURCES e2e/test_app.cpp LIBS mvsim_scene LABELS e2e)
    # The slow runs (Xvfb keyboard, valgrind): each brings its own display or log.
    armor_test(test_app_slow SOURCES e2e/test_app_slow.cpp LABELS slow)
    add_dependencies(test_app armor_aim)
    add_dependencies(test_app_slow armor_aim)
  endif()
endif()
