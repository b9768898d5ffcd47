# Camera capture: MindVisionCamera on the virtual camera, the virtual camera
# itself, and the synthetic scene it renders.
if(TARGET mvsim_scene)
  armor_test(test_scene SOURCES camera/test_scene.cpp LIBS mvsim_scene)
  armor_test(test_scene_detect SOURCES camera/test_scene_detect.cpp
             LIBS armor_detect armor_preprocess mvsim_scene)
endif()
if(ARMOR_HAVE_VIRTUAL_CAMERA)
  armor_test(test_camera SOURCES camera/test_camera.cpp LIBS armor_camera mvsdk)
  armor_test(test_virtual_camera SOURCES camera/test_virtual_camera.cpp LIBS mvsdk)
endif()
