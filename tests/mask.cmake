# The straightforward colour mask, kept as the yardstick for the optimised one,
# and the deterministic benchmark frames. Plain libraries so the benchmark can
# link them as well.
if(NOT TARGET armor_reference_preprocess)
  add_library(armor_reference_preprocess STATIC ${CMAKE_CURRENT_LIST_DIR}/reference/ReferencePreprocessor.cpp)
  target_include_directories(armor_reference_preprocess PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(armor_reference_preprocess PUBLIC ${OpenCV_LIBS})
endif()
if(NOT TARGET armor_bench_frames)
  add_library(armor_bench_frames STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/BenchFrames.cpp)
  target_include_directories(armor_bench_frames PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(armor_bench_frames PUBLIC ${OpenCV_LIBS})
endif()

armor_test(test_mask SOURCES unit/test_mask.cpp unit/test_mask_word_edges.cpp
           LIBS armor_preprocess armor_reference_preprocess)
armor_test(test_pipeline_identity SOURCES unit/test_pipeline_identity.cpp
           LIBS armor_core armor_reference_preprocess armor_reference_detect
                armor_reference_visual armor_bench_frames mvsim_scene)
