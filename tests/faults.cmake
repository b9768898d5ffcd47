# Fault injection against the built program: sources that end or time out,
# corrupt and odd-sized images, and (device build) the serial port vanishing.
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  armor_test(test_faults SOURCES e2e/test_faults.cpp LIBS armor_preprocess armor_detect mvsim_scene)
  add_dependencies(test_faults armor_aim)
  if(ARMOR_SERIAL STREQUAL "device")
    armor_test(test_faults_serial SOURCES e2e/test_faults_serial.cpp LIBS armor_link util)
    add_dependencies(test_faults_serial armor_aim)
  endif()
endif()
