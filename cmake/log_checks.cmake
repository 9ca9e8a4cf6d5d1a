# Log calls with bad formats must not build: each case of
# tests/compile_fail/log_checks.cpp is compiled alone and must stop with the
# checker's message. Case 0 holds good calls and must build.
enable_testing()
set(QV_LOG_CHECK_SOURCE ${CMAKE_SOURCE_DIR}/tests/compile_fail/log_checks.cpp)
set(QV_LOG_CHECK_CASES
  "1|format_error_argument_type_does_not_suit_conversion"
  "2|format_error_argument_type_does_not_suit_conversion"
  "3|format_error_too_few_arguments"
  "4|format_error_too_many_arguments"
  "5|not a constant expression")
add_test(NAME log_check_good_calls_build
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/src
          -DCASE=0 ${QV_LOG_CHECK_SOURCE})
foreach(check ${QV_LOG_CHECK_CASES})
  string(REPLACE "|" ";" parts "${check}")
  list(GET parts 0 number)
  list(GET parts 1 message)
  add_test(NAME log_check_rejects_case_${number}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${CMAKE_SOURCE_DIR}/src
            -DCASE=${number} ${QV_LOG_CHECK_SOURCE})
  set_tests_properties(log_check_rejects_case_${number} PROPERTIES PASS_REGULAR_EXPRESSION "${message}")
endforeach()
