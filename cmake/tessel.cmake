# tessel_library(<name> [DIR <folder>] [EXCLUDE <subfolders>...] [DEPS <targets>...])
#
# Builds src/tessel/<name>/ as the static library tessel_<name> from every .cpp below it, and its
# tests (*_test.cpp) as the executable tessel_<name>_test registered with CTest. libFuzzer targets
# (*_fuzz.cpp) are built only in the fuzzing preset. Files are globbed so that adding a module is
# adding its files. DIR builds another folder (a subfolder that is a library of its own, so that it
# can link less than its parent); EXCLUDE leaves such subfolders out of the parent.
function(tessel_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER all_sources EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")

  set(target tessel_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY TESSEL_LIBRARIES ${target})

  if(ORVEX_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Every test file parses GoogleTest and GoogleMock: parsed once for all test programs.
    orvex_shared_pch(${target}_test orvex_pch_test)
    target_compile_definitions(${target}_test PRIVATE TESSEL_TESTDATA_DIR="${dir}/testdata"
                                                      ORVEX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST)
  endif()

  foreach(fuzz_src ${fuzzers})
    orvex_fuzz_target(${fuzz_src} ${target})
  endforeach()
endfunction()

# orvex_fuzz_target(<source> <library>)
#
# A libFuzzer target: in the fuzzing preset a searching fuzzer; in a test build the same entry point
# linked with a driver that replays given inputs once (scripts/fuzz.sh --replay runs it over the
# seeds and kept reproducers), so CI needs no second build of the core with the fuzzing compiler.
function(orvex_fuzz_target fuzz_src library)
  get_filename_component(fuzz_name ${fuzz_src} NAME_WE)
  if(ORVEX_FUZZ)
    add_executable(${fuzz_name} ${fuzz_src})
    target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
  elseif(ORVEX_TESTS)
    add_executable(${fuzz_name} ${fuzz_src} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  else()
    return()
  endif()
  target_link_libraries(${fuzz_name} PRIVATE ${library})
endfunction()

# The precompiled headers that many targets share are built once, by a carrier target each, and
# reused: a precompiled header of Boost.Asio weighs some hundred megabytes in the sanitizer build,
# and one per target filled the disk of small CI machines. A reusing target must compile with the
# carrier's flags (g++ refuses a header made with other macros, and -Winvalid-pch with -Werror says
# so); targets with other code-generation flags (Qt's -fPIC) keep a header of their own.
set(orvex_pch_test_headers <gtest/gtest.h> <gmock/gmock.h> <expected> <string> <variant> <vector>)
set(orvex_pch_asio_headers <boost/asio.hpp> <boost/asio/ssl.hpp> <spdlog/spdlog.h>)

function(orvex_pch_carrier name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

set(orvex_pch_asio_libs Boost::headers OpenSSL::SSL spdlog::spdlog fmt::fmt Threads::Threads)
set(orvex_pch_test_libs GTest::gmock GTest::gtest_main)
orvex_pch_carrier(orvex_pch_asio HEADERS ${orvex_pch_asio_headers} LIBS ${orvex_pch_asio_libs})
if(ORVEX_TESTS)
  orvex_pch_carrier(orvex_pch_test HEADERS ${orvex_pch_test_headers} LIBS ${orvex_pch_test_libs})
  orvex_pch_carrier(orvex_pch_asio_test HEADERS ${orvex_pch_test_headers} ${orvex_pch_asio_headers}
                    LIBS ${orvex_pch_test_libs} ${orvex_pch_asio_libs})
endif()

# orvex_shared_pch(<target> <carrier>): <target> compiles with <carrier>'s precompiled header.
function(orvex_shared_pch target carrier)
  set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${carrier})
  add_dependencies(${target} ${carrier})
endfunction()

# A target that uses Boost.Asio: its heavy headers come precompiled (with GoogleTest's for a test
# program), and g++ 12's false -Wmismatched-new-delete on the frames of Asio coroutines (allocated
# and freed by Asio's own matching operators) is silenced. OWN_PCH: the target precompiles them for
# itself (its code-generation flags differ from the carriers').
function(tessel_asio_target target)
  cmake_parse_arguments(ARG "OWN_PCH" "" "" ${ARGN})
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(ARG_OWN_PCH)
    target_precompile_headers(${target} PRIVATE ${orvex_pch_asio_headers})
  elseif(reused STREQUAL "orvex_pch_test")
    orvex_shared_pch(${target} orvex_pch_asio_test)
  else()
    orvex_shared_pch(${target} orvex_pch_asio)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()
