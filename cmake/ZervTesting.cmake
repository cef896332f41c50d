# Helpers for the project's tests.
#
# zerv_win32_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [RUNTIME_FILES <targets...>])
#   A GoogleTest executable for the Windows target, run under Wine as one ctest test. The test executable
#   is placed in a directory of its own, with the DLLs named in RUNTIME_FILES copied beside it: a DLL
#   loaded by bare name is found first in the application's directory, so each test sees exactly the
#   product and companions (or fakes) it asks for.
#
# zerv_native_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [SHARDS <n>])
#   A GoogleTest executable of the portable core, run natively: as one ctest test, or with SHARDS as n
#   tests <name>_<i>of<n>, each running every n-th of its cases (GoogleTest's sharding), so that ctest -j
#   spreads a long suite over the cores. Between them the shards run every case once.

# Each build tree runs its tests in a Wine prefix of its own, so that two test runs never share (or stop)
# one Wine session. The 64-bit build's prefixes are 64-bit ones: only they load its programs and driver.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZERV_WINEARCH win64)
else()
  set(ZERV_WINEARCH win32)
endif()
set(ZERV_TEST_WINE_ENV "ZERV_WINEARCH=${ZERV_WINEARCH}" "ZERV_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")

function(zerv_win32_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;RUNTIME_FILES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set(dir ${CMAKE_BINARY_DIR}/testbin/${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gtest gtest_main)
  target_link_options(${T_NAME} PRIVATE ${ZERV_STATIC_LINK})
  target_compile_options(${T_NAME} PRIVATE ${ZERV_WARNINGS} ${ZERV_TEST_CODE_OPTIONS})
  target_precompile_headers(${T_NAME} REUSE_FROM zerv_test_pch)
  # The DLLs beside the test are brought up to date at every build, not only when the test relinks,
  # so that a changed product is never tested in its old build.
  if(T_RUNTIME_FILES)
    set(copies)
    foreach(rt ${T_RUNTIME_FILES})
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${rt}> ${dir}/)
    endforeach()
    add_custom_target(${T_NAME}_runtime ${copies} DEPENDS ${T_RUNTIME_FILES} VERBATIM)
    add_dependencies(${T_NAME} ${T_NAME}_runtime)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1 WORKING_DIRECTORY ${dir})
  set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wine_session TIMEOUT 600
    ENVIRONMENT "${ZERV_TEST_WINE_ENV}")
endfunction()

function(zerv_native_test)
  cmake_parse_arguments(T "" "NAME;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${T_NAME} PRIVATE ${ZERV_WARNINGS})
  if(NOT T_SHARDS)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(test ${T_NAME}_${number}of${T_SHARDS})
    add_test(NAME ${test} COMMAND ${T_NAME} --gtest_brief=1)
    # A shard whose share is empty fails rather than passing on nothing.
    set_tests_properties(${test} PROPERTIES TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}"
      FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
  endforeach()
endfunction()

# zerv_dll_test(NAME <name> SOURCES <files...> [RUNTIME_FILES <targets...>])
#   A test of ZERVGATH.DLL through its exports (tests/dll/gath_library.h): the product and the string
#   table beside the executable, and the scripted system information library in two variants, in the
#   subdirectories fake_full and fake_minimal, which GathLibrary points the product's search at.
#   GathLibrary itself is compiled once for all of them (zerv_gath_library, tests/CMakeLists.txt).
function(zerv_dll_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;RUNTIME_FILES" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/testbin/${T_NAME})
  set(fake ${PROJECT_SOURCE_DIR}/tests/dll/fake_sinf)
  foreach(variant full minimal)
    set(target ${T_NAME}_sinf_${variant})
    add_library(${target} SHARED ${fake}/fake_sinf.cpp)
    if(variant STREQUAL "full")
      target_sources(${target} PRIVATE ${fake}/fake_sinf.def)
    else()
      target_sources(${target} PRIVATE ${fake}/fake_sinf_minimal.def)
      target_compile_definitions(${target} PRIVATE FAKE_SINF_MINIMAL)
    endif()
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ZERVSINF SUFFIX ".DLL"
      RUNTIME_OUTPUT_DIRECTORY ${dir}/fake_${variant})
    target_compile_options(${target} PRIVATE ${ZERV_WARNINGS})
    target_link_options(${target} PRIVATE ${ZERV_STATIC_LINK} -Wl,--enable-stdcall-fixup)
  endforeach()
  file(MAKE_DIRECTORY ${dir}/no_sinf)
  zerv_win32_test(NAME ${T_NAME} SOURCES ${T_SOURCES} RUNTIME_FILES zervgath zervtext ${T_RUNTIME_FILES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/dll)
  target_link_libraries(${T_NAME} PRIVATE zerv_gath_library zerv_test_support advapi32 gdi32)
  add_dependencies(${T_NAME} ${T_NAME}_sinf_full ${T_NAME}_sinf_minimal)
endfunction()
