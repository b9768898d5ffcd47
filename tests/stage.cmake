# Tracking, aiming, overlays, control message and the per-frame target stage.
armor_test(test_kalman SOURCES unit/test_kalman.cpp LIBS armor_track)
armor_test(test_ballistic SOURCES unit/test_ballistic.cpp LIBS armor_track)
armor_test(test_visualizer SOURCES unit/test_visualizer.cpp LIBS armor_visual)
armor_test(test_control SOURCES unit/test_control.cpp LIBS armor_stage)
armor_test(test_target_stage SOURCES unit/test_target_stage.cpp LIBS armor_stage)
# Limits of tracking, aiming, coasting and the control message, just inside
# and just outside.
armor_test(test_limits_track SOURCES unit/test_limits_track.cpp LIBS armor_track)
armor_test(test_limits_stage SOURCES unit/test_limits_stage.cpp LIBS armor_stage)
