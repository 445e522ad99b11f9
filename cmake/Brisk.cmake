# Aggregate targets so that the sanitizer builds compile only what they run.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
  add_custom_target(concurrency_tests)
endif()

# Unity builds of the libraries and the test programs: a file spends most of
# its compile time on the headers nearly every file includes (Asio's
# coroutines, fmt, nlohmann::json, and GoogleTest in the tests) and on
# instantiating the same templates again, so several files compiled as one
# cost much less than each on its own: about half, for the libraries. Off by
# default, so that a change to one file recompiles only that file; the full
# test run (scripts/test) turns it on. File-local names (those of an
# anonymous namespace) must then differ between the files of a target; a
# file that cannot avoid a clash opts out with the source property
# SKIP_UNITY_BUILD_INCLUSION.
option(BRISK_UNITY "Compile the libraries and the test programs as unity builds" OFF)
set(BRISK_UNITY_BATCH 8 CACHE STRING "Source files per unity source")

# brisk_unity(<target>)
#   The target compiles as a unity build when BRISK_UNITY is on.
#   g++ takes the files a unity source includes for headers, and warns of
#   every coroutine frame there that holds a file-local type, as if it could
#   be compiled again elsewhere: each file is still compiled once, so that
#   warning is off in them.
function(brisk_unity target)
  if(BRISK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${BRISK_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# brisk_library(<target> [NO_PCH] [DEPS <targets...>])
#   A library from src/*.cpp of the current folder, with include/ public.
#   NO_PCH: for a library that does not link fmt, whose flags differ from
#   those of the shared precompiled headers.
function(brisk_library target)
  cmake_parse_arguments(ARG "NO_PCH" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(NOT ARG_NO_PCH)
      brisk_use_pch(${target} lib)
    endif()
    brisk_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# brisk_tests(<library target> [DEPS <targets...>] [CONCURRENCY <stems...>]
#             [OWN_PROGRAM <stems...>])
#   The tests/*_test.cpp of the current folder, linked with the library and
#   GoogleTest into at most two programs: <library>_concurrency_tests from the
#   files named in CONCURRENCY (labelled "unit" and "concurrency", so that the
#   TSan run can pick them out) and <library>_tests from the others (labelled
#   "unit"). A program per folder rather than per file, so that a unity build
#   (BRISK_UNITY) can compile the files together, and the build lists
#   the tests of two dozen programs rather than of a hundred. CTest still runs
#   every test in a process of its own. A file named in OWN_PROGRAM (a test
#   that checks the name of the program it runs in) keeps a program of its
#   own, <library>_<file>, labelled as it would be in the folder's program.
#   brisk_test_program() names the program that compiles a given file.
function(brisk_tests lib)
  if(NOT BRISK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;CONCURRENCY;OWN_PROGRAM" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(programs)
  foreach(file IN LISTS tests)
    get_filename_component(stem ${file} NAME_WE)
    if(stem IN_LIST ARG_OWN_PROGRAM)
      set(exe ${lib}_${stem})
    elseif(stem IN_LIST ARG_CONCURRENCY)
      set(exe ${lib}_concurrency_tests)
    else()
      set(exe ${lib}_tests)
    endif()
    if(NOT exe IN_LIST programs)
      list(APPEND programs ${exe})
      set(files_${exe})
      set(concurrent_${exe} OFF)
    endif()
    list(APPEND files_${exe} ${file})
    if(stem IN_LIST ARG_CONCURRENCY)
      set(concurrent_${exe} ON)
    endif()
  endforeach()
  foreach(exe IN LISTS programs)
    add_executable(${exe} ${files_${exe}})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                              ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    brisk_use_pch(${exe} test)
    brisk_unity(${exe})
    add_dependencies(unit_tests ${exe})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    if(concurrent_${exe})
      add_dependencies(concurrency_tests ${exe})
      # gtest_discover_tests splits a list-valued property into separate
      # arguments, so the second label is set by a script that CTest runs
      # after it has read the discovered tests (listed in ${exe}_TESTS).
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
      file(WRITE ${script} "foreach(t IN LISTS ${exe}_TESTS)\n"
                           "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"unit;concurrency\")\n"
                           "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
    foreach(file IN LISTS files_${exe})
      get_filename_component(stem ${file} NAME_WE)
      set_property(DIRECTORY PROPERTY brisk_test_program_${lib}_${stem} ${exe})
    endforeach()
  endforeach()
endfunction()

# brisk_test_program(<variable> <library target> <stem>)
#   Sets <variable> to the test program (of brisk_tests in the current
#   folder) that compiles tests/<stem>.cpp, or leaves it empty when there is
#   none (tests off, or no such file). Settings that only that file needs
#   (definitions) belong on the file itself (set_source_files_properties).
function(brisk_test_program var lib stem)
  get_property(exe DIRECTORY PROPERTY brisk_test_program_${lib}_${stem})
  set(${var} "${exe}" PARENT_SCOPE)
endfunction()

# Precompiled headers for the clang Debug builds (ASan+UBSan with the fuzz
# targets, and TSan): nearly every file includes Asio's coroutine headers, fmt and
# nlohmann::json, and every test GoogleTest. Two PCHs are built once, one for
# the libraries and one for the test programs, and reused by every target
# whose flags match theirs (clang refuses a PCH built with other flags).
# clang reads a PCH lazily and spends about a sixth less on the heaviest
# coroutine files with it. g++ 12 is left without: it maps the whole PCH
# (about 200 MB) into every compile, which costs more than the parsing it
# saves, small files taking four times as long. Optimised builds never use
# them, so that the installed daemon's code stays as its per-folder flags
# make it.
option(BRISK_PCH "clang Debug builds: precompiled headers shared by the libraries and the tests" ON)
set(brisk_pch_common
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp> <fmt/format.h> <nlohmann/json.hpp>)

# Called once the packages are found and the global flags set.
function(brisk_pch_targets)
  if(NOT BRISK_PCH OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug"
     OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/brisk_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The object that carries the precompiled headers.\n")
  endif()
  # The libraries' usage requirements (FMT_SHARED) must be the users' own.
  add_library(brisk-pch-lib OBJECT ${source})
  target_link_libraries(brisk-pch-lib PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(brisk-pch-lib PRIVATE ${brisk_pch_common})
  if(BRISK_TESTS)
    add_library(brisk-pch-test OBJECT ${source})
    target_link_libraries(brisk-pch-test PRIVATE Boost::headers fmt::fmt
                          nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(brisk-pch-test PRIVATE ${brisk_pch_common}
                              <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# brisk_use_pch(<target> <lib|test>)
#   The target compiles with the shared PCH of that kind, if there is one.
function(brisk_use_pch target kind)
  if(TARGET brisk-pch-${kind})
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM brisk-pch-${kind})
  endif()
endfunction()
