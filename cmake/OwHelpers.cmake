# ow_test(<name> SOURCES <files...> LIBS <targets...> [ENV <vars>] [LOCK <resource>])
# Builds one GoogleTest binary and registers its cases with CTest. Discovery
# runs just before the tests so a build never executes test binaries. LOCK
# keeps the cases from running beside other tests holding the same resource
# (a well-known bus name, say).
function(ow_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ow_testing GTest::gmock GTest::gtest_main)
  set(props "")
  if(T_ENV OR T_LOCK)
    set(props PROPERTIES)
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# ow_fuzzer(<name> SOURCES <files...> LIBS <targets...>): a libFuzzer target,
# built only with -DOW_FUZZ=ON (clang).
function(ow_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT OW_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# ow_bench(<name> SOURCES <files...> LIBS <targets...>): a Google Benchmark binary.
function(ow_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
