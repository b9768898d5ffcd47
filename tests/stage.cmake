# Tracking, aiming, overlays, control message and the per-frame target stage.
armor_test(test_kalman SOURCES tracking/test_kalman.cpp LIBS armor_track)
armor_test(test_kalman_steps SOURCES tracking/test_kalman_steps.cpp LIBS armor_track)
armor_test(test_ballistic SOURCES tracking/test_ballistic.cpp LIBS armor_track)
armor_test(test_visualizer SOURCES overlay/test_visualizer.cpp LIBS armor_visual)
armor_test(test_control SOURCES app/test_control.cpp LIBS armor_stage)
armor_test(test_target_stage SOURCES app/test_target_stage.cpp LIBS armor_stage)
# Limits of tracking, aiming, coasting and the control message, just inside
# and just outside.
armor_test(test_limits_track SOURCES tracking/test_limits_track.cpp LIBS armor_track)
armor_test(test_limits_stage SOURCES app/test_limits_stage.cpp LIBS armor_stage)
