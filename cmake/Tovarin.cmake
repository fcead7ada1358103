# One static library per folder (tovarin_<folder>), built from every .cpp in it
# that is not a test; one test executable per folder from its *_test.cpp files.
#
# Warnings are errors in the project's own code. Outside libraries come in
# through imported targets and /usr/include, both system include directories
# whose warnings the compiler does not report, so they never fail the build.
# -DTOVARIN_WERROR=OFF builds with a compiler that warns about more.
option(TOVARIN_WERROR "Treat warnings in the project's own code as errors" ON)
set(TOVARIN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(TOVARIN_WERROR)
  list(APPEND TOVARIN_WARNINGS -Werror)
endif()
# GCC 12 at -O3 (the Release build) reports -Wstringop-overflow on ordinary
# std::string copies and concatenations it has inlined, a false positive of
# that compiler: shown, but not an error there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TOVARIN_WARNINGS -Wno-error=stringop-overflow)
endif()

# The test command's sanitized build (-O0) keeps every warning an error:
# GCC's flow-analysis warnings, which the sanitizers' added checks make report
# paths that do not exist, only run when optimising, and a full build of the
# suite at -O0 under -fsanitize=address,undefined reports no warning at all.
# scripts/tsan.sh builds at -O1 and turns -Werror off for that reason.

# Precompiled headers: the standard library, JSON and formatting headers and
# the project's most included common headers, compiled once for all the
# libraries (in tovarin_common) and once, with the test frameworks, for all
# the test executables (in tovarin_common_test); every other target reuses
# one of the two. A folder that asks for more (its PCH list) compiles its own.
# GCC rejects a precompiled header built with different macros or options; the
# build adds -Winvalid-pch and treats it as an error, so a target whose flags
# drift from the owner's fails to build instead of silently compiling slowly.
set(TOVARIN_PCH <string> <vector> <map> <memory> <functional> <nlohmann/json.hpp> <fmt/format.h>
    <common/error.hpp> <common/context.hpp> <common/text.hpp> <common/json.hpp>)
set(TOVARIN_TEST_PCH <gmock/gmock.h> <gtest/gtest.h> ${TOVARIN_PCH} <common/record.hpp>)

# tovarin_use_pch(<target> LIB|TEST [extra headers...])
function(tovarin_use_pch target kind)
  if(kind STREQUAL "TEST")
    set(owner tovarin_common_test)
    set(headers ${TOVARIN_TEST_PCH})
  else()
    set(owner tovarin_common)
    set(headers ${TOVARIN_PCH})
  endif()
  set(extra ${ARGN})
  if(extra)
    list(REMOVE_ITEM extra ${headers})
  endif()
  if(target STREQUAL owner OR extra)
    target_precompile_headers(${target} PRIVATE ${headers} ${extra})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# Compile options of every test executable; they must be the same for all of
# them, as they share one precompiled header. The tests' own code needs no
# more than -O1: at -O2 the test files take about half as long again to
# compile, and the code under test keeps the product's optimisation (and its
# full warnings) in its library. At -O1 GCC 12's flow analysis reports
# std::optional members as maybe uninitialised where they are not.
function(tovarin_test_options exe)
  target_compile_options(${exe} PRIVATE ${TOVARIN_WARNINGS}
    $<$<CONFIG:RelWithDebInfo,Release>:-O1 -Wno-maybe-uninitialized>)
endfunction()

# tovarin_area(<folder> DEPS <targets...> [PCH <headers...>] [TESTING <files...>])
#
# TESTING names the folder's test doubles (sources relative to the folder):
# they form tovarin_<folder>_testing, which the folder's tests link and
# other tests and the benchmarks may link; the product library never holds them.
function(tovarin_area folder)
  cmake_parse_arguments(A "" "" "DEPS;PCH;TEST_DEPS;TESTING" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(testing_srcs)
  foreach(f IN LISTS A_TESTING)
    list(APPEND testing_srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(testing_srcs)
    list(REMOVE_ITEM srcs ${testing_srcs})
  endif()
  if(NOT srcs)
    # An area whose first files are not written yet still gives a library.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty_area.cpp "")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty_area.cpp)
  endif()
  set(lib tovarin_${folder})
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${lib} PRIVATE ${TOVARIN_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${A_DEPS} Threads::Threads)
  tovarin_use_pch(${lib} LIB ${A_PCH})
  set(testing_lib)
  if(testing_srcs)
    set(testing_lib ${lib}_testing)
    add_library(${testing_lib} STATIC ${testing_srcs})
    target_compile_options(${testing_lib} PRIVATE ${TOVARIN_WARNINGS})
    target_link_libraries(${testing_lib} PUBLIC ${lib})
  endif()
  if(TOVARIN_BUILD_TESTS AND tests)
    set(exe ${lib}_test)
    add_executable(${exe} ${tests})
    tovarin_test_options(${exe})
    target_link_libraries(${exe} PRIVATE ${lib} ${testing_lib} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    tovarin_use_pch(${exe} TEST ${A_PCH})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TZ=Asia/Shanghai" TIMEOUT 300)
  endif()
endfunction()
