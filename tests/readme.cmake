# The README checker itself, on small READMEs that are right or wrong in one
# way each (the real README is checked by scripts/test.sh after the build).
add_test(NAME ReadmeCheck.ReportsEveryWayAReadmeCanBeWrong
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/test_check_readme.sh
                 ${PROJECT_SOURCE_DIR}/scripts/check-readme.sh)
set_tests_properties(ReadmeCheck.ReportsEveryWayAReadmeCanBeWrong PROPERTIES LABELS unit TIMEOUT 120)
