# The offline replay tool: its pieces as units, the program as a process.
armor_test(test_replay_json    SOURCES tools/test_replay_json.cpp    LIBS armor_replay_lib)
armor_test(test_replay_options SOURCES tools/test_replay_options.cpp LIBS armor_replay_lib)
armor_test(test_replay_source  SOURCES tools/test_replay_source.cpp  LIBS armor_replay_lib)
armor_test(test_replay_record  SOURCES tools/test_replay_record.cpp  LIBS armor_replay_lib)
armor_test(test_replay_summary SOURCES tools/test_replay_summary.cpp LIBS armor_replay_lib)
armor_test(test_frame_labels   SOURCES tools/test_frame_labels.cpp   LIBS armor_replay_lib)
armor_test(test_replay_cli     SOURCES e2e/test_replay_cli.cpp      LIBS armor_replay_lib LABELS e2e)
add_dependencies(test_replay_cli armor_replay)

# The default build's per-frame records, hashed per source and colour, against
# the list the program gave before its thresholds became parameters.
add_test(NAME replay_records_unchanged
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/replay-records.sh $<TARGET_FILE:armor_replay>
                 ${ARMOR_DATA_DIR} --check ${CMAKE_CURRENT_SOURCE_DIR}/data/replay-records.sha256)
set_tests_properties(replay_records_unchanged PROPERTIES LABELS e2e)
armor_test(test_calibration    SOURCES tools/test_calibration.cpp    LIBS armor_replay_lib)
# The tuner's windows on a private X server.
armor_test(test_tune SOURCES e2e/test_tune.cpp LIBS armor_replay_lib LABELS slow)
add_dependencies(test_tune armor_tune)
# The checks on image and video files from outside, shared with the virtual camera.
armor_test(test_media_image SOURCES tools/test_media_image.cpp LIBS armor_media)
armor_test(test_media_video SOURCES tools/test_media_video.cpp LIBS armor_media)
