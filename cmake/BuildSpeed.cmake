# What keeps a build from scratch affordable on a two-core machine.

# Linking the test programs with ld.bfd takes tens of seconds each; mold and lld take a few.
set(ZELTAR_LINKER "auto" CACHE STRING "Linker for every program: auto (mold, else lld, else the compiler's default), mold, lld or default")
set_property(CACHE ZELTAR_LINKER PROPERTY STRINGS auto mold lld default)
if(ZELTAR_LINKER STREQUAL "auto")
  find_program(ZELTAR_MOLD_PROGRAM mold)
  find_program(ZELTAR_LLD_PROGRAM NAMES ld.lld)
  if(ZELTAR_MOLD_PROGRAM)
    set(zeltar_linker_chosen mold)
  elseif(ZELTAR_LLD_PROGRAM)
    set(zeltar_linker_chosen lld)
  else()
    set(zeltar_linker_chosen default)
  endif()
elseif(ZELTAR_LINKER MATCHES "^(mold|lld|default)$")
  set(zeltar_linker_chosen ${ZELTAR_LINKER})
else()
  message(FATAL_ERROR "ZELTAR_LINKER must be auto, mold, lld or default, not '${ZELTAR_LINKER}'")
endif()
if(NOT zeltar_linker_chosen STREQUAL "default")
  add_link_options(-fuse-ld=${zeltar_linker_chosen})
endif()
message(STATUS "Linker: ${zeltar_linker_chosen}")

# Test programs spend their time in the libraries, which keep -O2; their own sources are mostly
# glue, and -O1 compiles them about a fifth faster. Not -O0: inline functions the libraries share
# with a test source may be linked from either copy.
function(zeltar_optimise_for_compile_time target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# CTest's limit for one test: base seconds times the build's whole factor, times
# ZELTAR_TEST_TIMEOUT_FACTOR as the environment holds it when the tree is configured (the factor
# .ci/run and the tests' own deadlines use on a small machine; fractions allowed), rounded up.
function(zeltar_test_time_limit out_var base_seconds)
  set(factor "$ENV{ZELTAR_TEST_TIMEOUT_FACTOR}")
  if(factor STREQUAL "")
    set(factor 1)
  endif()
  if(NOT factor MATCHES "^[0-9]*\\.?[0-9]+$" OR factor MATCHES "^0*\\.?0*$")
    message(FATAL_ERROR "ZELTAR_TEST_TIMEOUT_FACTOR must be a number above 0, not '${factor}'")
  endif()
  # CMake's integer arithmetic: scale the factor to thousandths first.
  string(REGEX MATCH "^([0-9]*)\\.?([0-9]*)$" unused "${factor}")
  set(whole "${CMAKE_MATCH_1}")
  set(fraction "${CMAKE_MATCH_2}000")
  string(SUBSTRING "${fraction}" 0 3 fraction)
  if(whole STREQUAL "")
    set(whole 0)
  endif()
  math(EXPR milli "${whole} * 1000 + 1${fraction} - 1000")
  math(EXPR limit "(${base_seconds} * ${ZELTAR_TEST_TIME_LIMIT_FACTOR} * ${milli} + 999) / 1000")
  set(${out_var} ${limit} PARENT_SCOPE)
endfunction()

# A precompiled header saves parsing what most of a target's sources include, but loading one
# costs about a second however little a source uses of it: measured per target, a large one
# (gmock, Boost's multi-index, two dozen standard headers; or all of QtTest and QtWidgets) made
# test sources slower, so the test programs get a small one and the libraries a larger one. Only
# headers from outside the project go in: a precompiled header is then the same in every clone,
# and the compiler cache shares it, and every object built with it, between clones in other folders.
option(ZELTAR_PRECOMPILED_HEADERS "Precompile the outside headers of the largest targets" ON)
set(zeltar_std_headers
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <limits> <map> <memory>
  <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <tuple>
  <unordered_map> <utility> <variant> <vector>)
function(zeltar_precompile target)
  if(NOT ZELTAR_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  # Through a precompiled header libstdc++ no longer counts as a system header, and GCC 12 then
  # reports its own well-known false bounds warnings inside std::string and std::vector.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

# Gives a test program the source folders it reads at run time through one generated source
# (see src/test/util/source_paths.h) rather than compile definitions on every object.
function(zeltar_test_source_paths target)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_source_paths.cpp)
  file(CONFIGURE OUTPUT ${generated} CONTENT
"#include <test/util/source_paths.h>\n\
extern const char zeltar_test_data_dir[] = \"@PROJECT_SOURCE_DIR@/src/test/data\";\n\
extern const char zeltar_test_ipfs_dir[] = \"@PROJECT_SOURCE_DIR@/test/ipfs\";\n" @ONLY)
  target_sources(${target} PRIVATE ${generated})
  target_compile_options(${target} PRIVATE "SHELL:-include test/util/source_paths.h")
endfunction()

# Most of a test source's compile is parsing the project's own headers; compiled in groups, a
# group parses them once (measured from empty caches: test_zeltar's 537 sources 3,868 CPU s apart,
# 1,701 s as 89 groups and 43 single sources; test_zeltar-qt 1,222 s apart, 459 s grouped). A groups
# file names, per line, a group and its sources relative to src/; only sources that compile
# together are grouped there (contrib/devtools/unity_test_groups.py checks them), and a source it
# does not list compiles on its own. Each unit includes its sources by their path below src/, so
# no compile names the clone's folder, and a compile error or a failing test still names the
# source it comes from.
option(ZELTAR_UNITY_TESTS "Compile the test programs' sources in the groups their unity_groups.txt lists, one unit per group" ON)
function(zeltar_unity_groups sources_var groups_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${groups_file})
  file(STRINGS ${groups_file} lines REGEX "^[^#]")
  set(sources ${${sources_var}})
  set(grouped)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(POP_FRONT words name)
    set(members)
    foreach(member IN LISTS words)
      if("${PROJECT_SOURCE_DIR}/src/${member}" IN_LIST sources AND NOT member IN_LIST grouped)
        list(APPEND members ${member})
        list(APPEND grouped ${member})
      endif()
    endforeach()
    list(LENGTH members count)
    if(count LESS 2)
      continue()
    endif()
    set(content "")
    foreach(member IN LISTS members)
      # Kept among the target's sources, so that the Qt tools still read them.
      set_source_files_properties("${PROJECT_SOURCE_DIR}/src/${member}" PROPERTIES HEADER_FILE_ONLY ON)
      string(APPEND content "#include \"${member}\"\n")
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
    # Included into a unit, a source counts to GCC as a header, so each of its file-local
    # (anonymous-namespace) fixtures and helpers would be reported as giving a class internal
    # linkage "in a header": the grouping alone causes it, compiled apart the source is silent.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${unit} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    list(APPEND sources ${unit})
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

# A grouped unit takes up to 2.2 GB to compile under the sanitizers (1.3 GB without), so a machine
# with many cores and little memory per core could run out of it at full -j: the test programs'
# compiles share a pool of as many jobs as the memory holds at 3.5 GB each.
cmake_host_system_information(RESULT zeltar_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR zeltar_test_compile_jobs "${zeltar_memory_mib} / 3584")
if(zeltar_test_compile_jobs LESS 1)
  set(zeltar_test_compile_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS zeltar_test_compiles=${zeltar_test_compile_jobs})
function(zeltar_limit_test_compiles target)
  if(ZELTAR_UNITY_TESTS)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE zeltar_test_compiles)
  endif()
endfunction()
