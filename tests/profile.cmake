# Profiles: the YAML reader and checker, and the values a build compiles in.
armor_test(test_profile SOURCES profile/test_profile.cpp LIBS armor_profile)
target_include_directories(test_profile PRIVATE ${PROJECT_SOURCE_DIR}/testing)

# The header a blue build compiles in (made in app.cmake), checked against the
# profile it came from.
armor_test(test_built_in_profile SOURCES profile/test_built_in_profile.cpp LIBS armor_profile)
target_include_directories(test_built_in_profile PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/blue-profile)
add_dependencies(test_built_in_profile test_blue_profile)

# A configured build with a bad profile fails with the one line; with blue.yaml
# it makes the header (a small sub-build: only the profile tool is compiled).
add_test(NAME profile_build_checks
         COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-profile-build.sh
                 ${CMAKE_CURRENT_BINARY_DIR}/profile-build-check)
set_tests_properties(profile_build_checks PROPERTIES LABELS e2e TIMEOUT 600)
