# Armor detection: each stage on its own inputs, then the whole detector.
armor_test(test_detect SOURCES detection/test_detect.cpp LIBS armor_detect)
armor_test(test_detect_scene SOURCES detection/test_detect_scene.cpp
           LIBS armor_detect armor_preprocess mvsim_scene)

armor_test(test_detect_identity SOURCES detection/test_detect_identity.cpp
           LIBS armor_detect armor_reference_detect armor_preprocess armor_bench_frames
                mvsim_scene)
armor_test(test_detect_grid SOURCES detection/test_detect_grid.cpp LIBS armor_detect)
armor_test(test_detect_rows SOURCES detection/test_detect_rows.cpp LIBS armor_detect)
armor_test(test_contour_tracer SOURCES detection/test_contour_tracer.cpp
           LIBS armor_detect armor_preprocess armor_bench_frames)
armor_test(test_min_area_rect SOURCES detection/test_min_area_rect.cpp
           LIBS armor_detect armor_preprocess armor_bench_frames)
# Every limit of the detection stages, just inside and just outside.
armor_test(test_limits_detect SOURCES detection/test_limits_detect.cpp
           LIBS armor_detect armor_reference_detect)
armor_test(test_rotated_rect_fit SOURCES detection/test_rotated_rect_fit.cpp LIBS armor_detect)
