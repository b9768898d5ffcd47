# Fault injection against the built program: sources that end or time out,
# corrupt and odd-sized images, and (device build) the serial port vanishing.
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  armor_test(test_faults SOURCES e2e/test_faults.cpp LIBS armor_preprocess armor_detect mvsim_scene
             LABELS e2e)
  add_dependencies(test_faults armor_aim)

  if(ARMOR_SERIAL STREQUAL "device")
    # Publishes a pseudo-terminal as the system-wide /dev/ttyUSB0 for a while,
    # which other tests of this build would see, so it runs alone (RUN_SERIAL).
    armor_test(test_faults_serial SOURCES e2e/test_faults_serial.cpp LIBS util LABELS e2e RUN_SERIAL)
    target_compile_definitions(test_faults_serial PRIVATE ARMOR_SERIAL_DEVICE=1)
    add_dependencies(test_faults_serial armor_aim)
  endif()
endif()
