# libFuzzer targets: one executable per fuzz/*_fuzz.cpp, built only when
# configured with -DQV_FUZZ=ON and clang++, so the normal build is unaffected.
# `fuzz` builds them; `fuzz_run` runs each for QV_FUZZ_SECONDS with its seed
# corpus fuzz/corpus/<name>/ and dictionary fuzz/<name>.dict when present.
option(QV_FUZZ "build the libFuzzer targets (needs clang++)" OFF)

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang++: configure with CC=clang CXX=clang++")
  endif()
  set(QV_FUZZ_SECONDS 60 CACHE STRING "seconds each fuzz target runs in fuzz_run")
  set(QV_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined)

  # The sources again, instrumented for coverage and with the sanitizers.
  add_library(qv_fuzz STATIC ${QV_SOURCES})
  target_include_directories(qv_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(qv_fuzz PUBLIC LTM_DESC USE_LTM)
  target_compile_options(qv_fuzz PUBLIC ${QV_FUZZ_SANITIZE} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g -O1)
  target_link_libraries(qv_fuzz PUBLIC PkgConfig::TOMCRYPT PkgConfig::TOMMATH Threads::Threads)

  add_custom_target(fuzz)
  add_custom_target(fuzz_run)
  file(GLOB QV_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(fuzz_src ${QV_FUZZERS})
    get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
    add_executable(${fuzz_name} ${fuzz_src})
    target_link_libraries(${fuzz_name} PRIVATE qv_fuzz)
    target_link_options(${fuzz_name} PRIVATE ${QV_FUZZ_SANITIZE} -fsanitize=fuzzer)
    set_target_properties(${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz ${fuzz_name})

    set(fuzz_work ${CMAKE_BINARY_DIR}/fuzz/${fuzz_name}.d)
    set(fuzz_args -max_total_time=${QV_FUZZ_SECONDS} -print_final_stats=1 -artifact_prefix=${fuzz_work}/)
    if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/${fuzz_name}.dict)
      list(APPEND fuzz_args -dict=${CMAKE_SOURCE_DIR}/fuzz/${fuzz_name}.dict)
    endif()
    set(fuzz_corpora ${fuzz_work}/corpus)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${fuzz_name})
      list(APPEND fuzz_corpora ${CMAKE_SOURCE_DIR}/fuzz/corpus/${fuzz_name})
    endif()
    add_custom_target(fuzz_run_${fuzz_name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_work}/corpus
      COMMAND $<TARGET_FILE:${fuzz_name}> ${fuzz_args} ${fuzz_corpora}
      DEPENDS ${fuzz_name}
      USES_TERMINAL
      COMMENT "fuzzing ${fuzz_name} for ${QV_FUZZ_SECONDS} s")
    add_dependencies(fuzz_run fuzz_run_${fuzz_name})
  endforeach()
endif()
