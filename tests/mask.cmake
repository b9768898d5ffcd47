# Colour mask: the optimised mask against the straightforward one, and the
# whole pipeline against the references on the benchmark frames.
armor_test(test_mask SOURCES segmentation/test_mask.cpp segmentation/test_mask_word_edges.cpp
           LIBS armor_preprocess armor_reference_preprocess)
# A colour rule's derived scan tests against its table on every colour.
# The rows' bits the pass hands on, against the mask on every path and profile.
armor_test(test_mask_bits SOURCES segmentation/test_mask_bits.cpp
           LIBS armor_preprocess armor_reference_preprocess armor_bench_frames)
armor_test(test_colour_rule SOURCES segmentation/test_colour_rule.cpp LIBS armor_preprocess)
# The colour scan's sparse and dense row scans and their switches, row by row.
armor_test(test_row_scan SOURCES segmentation/test_row_scan.cpp
           LIBS armor_preprocess armor_bench_frames)
armor_test(test_pipeline_identity SOURCES segmentation/test_pipeline_identity.cpp
           LIBS armor_core armor_reference_preprocess armor_reference_detect
                armor_reference_visual armor_bench_frames mvsim_scene)
# The mask's morphology limits, every branch of the fused pass at the camera's
# widths, and the frames left to OpenCV.
armor_test(test_limits_mask SOURCES segmentation/test_limits_mask.cpp
           LIBS armor_preprocess armor_reference_preprocess)
