# Armor detection: each stage on its own inputs, then the whole detector.
armor_test(test_detect SOURCES unit/test_detect.cpp LIBS armor_detect)
armor_test(test_detect_scene SOURCES unit/test_detect_scene.cpp
           LIBS armor_detect armor_preprocess mvsim_scene)

# The plain detector, kept as the yardstick for the optimised one. Declared
# globally so the benchmarks can link it too.
add_library(armor_reference_detect STATIC ${CMAKE_CURRENT_LIST_DIR}/reference/ReferenceDetector.cpp)
target_include_directories(armor_reference_detect PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(armor_reference_detect PUBLIC armor_detect ${OpenCV_LIBS})

armor_test(test_detect_identity SOURCES unit/test_detect_identity.cpp
           LIBS armor_detect armor_reference_detect armor_preprocess mvsim_scene)
armor_test(test_detect_grid SOURCES unit/test_detect_grid.cpp LIBS armor_detect)
armor_test(test_detect_rows SOURCES unit/test_detect_rows.cpp LIBS armor_detect)
armor_test(test_contour_tracer SOURCES unit/test_contour_tracer.cpp LIBS armor_detect)
armor_test(test_min_area_rect SOURCES unit/test_min_area_rect.cpp
           LIBS armor_detect armor_preprocess armor_bench_frames)
