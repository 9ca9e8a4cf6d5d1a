# Bad formats must not build. Each case of a file in tests/compile_fail/ is
# compiled alone and must stop with the checker's message; case 0 holds good
# calls and must build, so the failures come from the checks alone.
enable_testing()

# Tests <prefix>_good_calls_build and <prefix>_rejects_case_<n> for `source`;
# each of the remaining arguments is "<n>|<message the compiler must print>".
function(qv_compile_checks prefix source)
  add_test(NAME ${prefix}_good_calls_build
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/src
            -DCASE=0 ${source})
  foreach(check ${ARGN})
    string(REPLACE "|" ";" parts "${check}")
    list(GET parts 0 number)
    list(GET parts 1 message)
    add_test(NAME ${prefix}_rejects_case_${number}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${CMAKE_SOURCE_DIR}/src
              -DCASE=${number} ${source})
    set_tests_properties(${prefix}_rejects_case_${number} PROPERTIES PASS_REGULAR_EXPRESSION "${message}")
  endforeach()
endfunction()

# The formatter and scanners.
qv_compile_checks(format_check ${CMAKE_SOURCE_DIR}/tests/compile_fail/format_checks.cpp
  "1|format_error_argument_type_does_not_suit_conversion"
  "2|format_error_argument_type_does_not_suit_conversion"
  "3|format_error_argument_type_does_not_suit_conversion"
  "4|format_error_argument_type_does_not_suit_conversion"
  "5|format_error_too_few_arguments"
  "6|format_error_too_many_arguments"
  "7|format_error_argument_type_does_not_suit_conversion"
  "8|format_error_unknown_scan_directive"
  "9|format_error_argument_type_does_not_suit_conversion"
  "10|not a constant expression")

# Log calls.
qv_compile_checks(log_check ${CMAKE_SOURCE_DIR}/tests/compile_fail/log_checks.cpp
  "1|format_error_argument_type_does_not_suit_conversion"
  "2|format_error_argument_type_does_not_suit_conversion"
  "3|format_error_too_few_arguments"
  "4|format_error_too_many_arguments"
  "5|not a constant expression")

# Start-up results: each init and start function of the start-up sequence says
# whether it worked, and dropping that answer does not build.
qv_compile_checks(start_check ${CMAKE_SOURCE_DIR}/tests/compile_fail/start_checks.cpp
  "1|ignoring return value"
  "2|ignoring return value"
  "3|ignoring return value"
  "4|ignoring return value"
  "5|ignoring return value"
  "6|ignoring return value"
  "7|ignoring return value")
