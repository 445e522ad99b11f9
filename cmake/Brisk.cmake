# Aggregate targets so that the sanitizer builds compile only what they run.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
  add_custom_target(concurrency_tests)
endif()

# brisk_library(<target> [DEPS <targets...>])
#   A library from src/*.cpp of the current folder, with include/ public.
function(brisk_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# brisk_tests(<library target> [DEPS <targets...>])
#   One test program per tests/*_test.cpp of the current folder, named
#   <library>_<file>, linked with the library and GoogleTest. A test program
#   whose name matches BRISK_CONCURRENCY_TESTS is labelled "concurrency" so
#   that the TSan run can pick it out.
function(brisk_tests lib)
  if(NOT BRISK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;CONCURRENCY" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(file IN LISTS tests)
    get_filename_component(stem ${file} NAME_WE)
    set(exe ${lib}_${stem})
    add_executable(${exe} ${file})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                              ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    add_dependencies(unit_tests ${exe})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)
    if(stem IN_LIST ARG_CONCURRENCY)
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
  endforeach()
endfunction()
