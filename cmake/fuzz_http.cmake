# libFuzzer targets for the HTTP message parser and URL handling. Built only
# with -DQV_FUZZ=ON and clang; run them bounded, for example
#   build-fuzz/fuzz/http_parser_fuzz -max_total_time=60 build-fuzz/corpus/http_parser
option(QV_FUZZ "build the libFuzzer targets (clang only)" OFF)

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The library gets coverage edges so the fuzzers can see into it.
  target_compile_options(qv PRIVATE -fsanitize=fuzzer-no-link)
  foreach(fuzz_name http_parser_fuzz url_fuzz)
    add_executable(${fuzz_name} ${CMAKE_SOURCE_DIR}/fuzz/${fuzz_name}.cpp)
    target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${fuzz_name} PRIVATE qv)
    set_target_properties(${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endif()
