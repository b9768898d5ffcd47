# Armor detection: each stage on its own inputs, then the whole detector.
armor_test(test_detect SOURCES unit/test_detect.cpp LIBS armor_detect)
armor_test(test_detect_scene SOURCES unit/test_detect_scene.cpp
           LIBS armor_detect armor_preprocess mvsim_scene)

armor_test(test_detect_identity SOURCES unit/test_detect_identity.cpp
           LIBS armor_detect armor_reference_detect armor_preprocess mvsim_scene)
armor_test(test_detect_grid SOURCES unit/test_detect_grid.cpp LIBS armor_detect)
armor_test(test_detect_rows SOURCES unit/test_detect_rows.cpp LIBS armor_detect)
armor_test(test_contour_tracer SOURCES unit/test_contour_tracer.cpp LIBS armor_detect)
armor_test(test_min_area_rect SOURCES unit/test_min_area_rect.cpp
           LIBS armor_detect armor_preprocess armor_bench_frames)
# Every limit of the detection stages, just inside and just outside.
armor_test(test_limits_detect SOURCES unit/test_limits_detect.cpp
           LIBS armor_detect armor_reference_detect)
