# Overlay drawing: the glyph and shape stamps against OpenCV's own drawing
# calls, and the whole overlays against a plain reference drawing.
armor_test(test_text_stamps SOURCES overlay/test_text_stamps.cpp LIBS armor_visual)
armor_test(test_overlay_reference SOURCES overlay/test_overlay_reference.cpp
           LIBS armor_stage armor_preprocess armor_reference_visual armor_bench_frames mvsim_scene)
armor_test(test_shape_stamps SOURCES overlay/test_shape_stamps.cpp LIBS armor_visual)
armor_test(test_pixel_stamp SOURCES overlay/test_pixel_stamp.cpp LIBS armor_visual)
