# corvane_library(<name> DEPS <libs...>)
# One static library per subsystem folder; every .cpp of the folder belongs to it.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corvane_unity(${name} ${PROJECT_SOURCE_DIR}/src)
  if(CORVANE_LIB_OPTIMIZE)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:${CORVANE_LIB_OPTIMIZE}>)
  endif()
  # Under clang (the fuzz build) a precompiled header of the standard headers
  # is read lazily and takes a tenth off each batch; GCC reads its own whole
  # and gains nothing, so the other builds go without. One header serves
  # every library: their flags are the same.
  if(CORVANE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    get_property(_owner GLOBAL PROPERTY CORVANE_LIBRARY_PCH)
    if(_owner)
      target_precompile_headers(${name} REUSE_FROM ${_owner})
    else()
      target_precompile_headers(${name} PRIVATE <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <string>
        <string_view> <vector> <memory> <atomic> <algorithm> <mutex> <map> <functional> <unordered_map>)
      set_property(GLOBAL PROPERTY CORVANE_LIBRARY_PCH ${name})
    endif()
  endif()
endfunction()

# Optimisation of the libraries' sources in Debug builds (empty: the build's
# own flags). The test preset gives -Og: under the sanitizers it compiles the
# library batches in about 60% of -O1's time, and the tests run about a
# tenth slower; the fuzz build keeps -O1, where inputs per second count.
set(CORVANE_LIB_OPTIMIZE "" CACHE STRING "Optimisation flag of the library sources in Debug builds")

# corvane_unity(<target> <include root> [<batch size>]): when CORVANE_UNITY
# is on, the target's .cpp files are compiled in batches of the size given
# (default CORVANE_UNITY_BATCH), each
# batch a generated file that includes them by their path under the include
# root. The paths are relative so that every clone of the repository
# compiles the same text and shares the compiler cache. A file listed in
# CORVANE_UNITY_ALONE (paths under the project's root) is compiled alone; it
# keeps its place in the count, so that listing it changes no other batch.
function(corvane_unity target root)
  if(NOT CORVANE_UNITY)
    return()
  endif()
  set(_size ${CORVANE_UNITY_BATCH})
  if(ARGC GREATER 2)
    set(_size ${ARGV2})
  endif()
  get_target_property(_srcs ${target} SOURCES)
  list(SORT _srcs)
  set(_kept)
  set(_count 0)
  set(_batches)
  foreach(_src IN LISTS _srcs)
    file(RELATIVE_PATH _inproject ${PROJECT_SOURCE_DIR} ${_src})
    if(NOT _src MATCHES "\\.cpp$")
      list(APPEND _kept ${_src})
      continue()
    endif()
    math(EXPR _index "${_count} / ${_size}")
    math(EXPR _count "${_count} + 1")
    if(_inproject IN_LIST CORVANE_UNITY_ALONE)
      list(APPEND _kept ${_src})
      continue()
    endif()
    file(RELATIVE_PATH _rel ${root} ${_src})
    string(APPEND _batch_${_index} "#include \"${_rel}\"\n")
    list(APPEND _batches ${_index})
  endforeach()
  list(REMOVE_DUPLICATES _batches)
  foreach(_index IN LISTS _batches)
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${_index}.cpp)
    # Written only when its text changes, so a reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${_file} CONTENT "// generated: one unity batch of ${target}\n${_batch_${_index}}")
    list(APPEND _kept ${_file})
  endforeach()
  set_target_properties(${target} PROPERTIES SOURCES "${_kept}")
  target_include_directories(${target} PRIVATE ${root})
  # GCC takes a .cpp included by a batch for a header and warns of every
  # type in it that holds one of the file's own (anonymous) types.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Optimisation of the test executables' own sources in Debug builds (empty:
# the build's own flags).
# -O0: -Og's passes over long test bodies of assertion macros cost about a
# quarter of a test batch's compile time; the tests run no slower, their
# time is the libraries', which keep the build's own flags.
set(CORVANE_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation flag of the test sources in Debug builds")

# 16: a batch of 16 test files compiles in 12% less time than two of 8 (the
# GoogleTest templates and the headers they share are compiled once), and
# takes about 1.2 GB at its peak.
set(CORVANE_TEST_UNITY_BATCH 16 CACHE STRING "Source files per unity batch of the test executables")
# Built once in the test main rather than once per test executable, each
# copy of which took as long as a small batch of tests.
option(CORVANE_TEST_SHARED_PCH "One precompiled GoogleTest header for every test executable" ON)

# corvane_test_flags(<target> [<flag>]): the optimisation and checks every test source
# gets (the flag given, else CORVANE_TEST_OPTIMIZE); the test executables and
# the test main that owns their shared precompiled header both take it, as a
# precompiled header serves only the flags it was built with.
function(corvane_test_flags target)
  # Most of a test file's compile time is code generation for its assertion
  # macros; the units under test keep the build's own optimisation.
  set(_flag "${CORVANE_TEST_OPTIMIZE}")
  if(ARGC GREATER 1)
    set(_flag "${ARGV1}")
  endif()
  if(_flag)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:${_flag}>)
  endif()
  # UBSan's null and alignment checks at every member access cost a quarter
  # of a test batch's compile time. In the test sources only: the units
  # under test keep every check, a test that follows a null pointer still
  # crashes, and every other check (and AddressSanitizer) stays.
  if(CORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
    # AddressSanitizer's checks as calls into its run-time rather than code
    # inlined at every access: the same checks, and a test batch compiles in
    # about a sixth less time. Not in the units under test, whose accesses
    # are the hot ones when the tests run.
    target_compile_options(${target} PRIVATE
      $<$<CXX_COMPILER_ID:GNU>:--param=asan-instrumentation-with-call-threshold=0>)
  endif()
endfunction()

# corvane_tests(<subsystem> [OWN_PCH] [OPTIMIZE <flag>] DEPS <libs...> [PROPERTIES <ctest properties...>])
# One test executable per subsystem, from every *_test.cpp of tests/<subsystem>;
# PROPERTIES are added to every test it holds. OWN_PCH: the executable
# precompiles its GoogleTest header itself, as one whose flags define macros
# the shared header was built without must (GCC refuses the shared one).
# OPTIMIZE: the optimisation of this executable's sources in Debug builds in
# place of CORVANE_TEST_OPTIMIZE, for one whose batches that level makes
# dear; it implies OWN_PCH, since -O0 and -Og differ in __OPTIMIZE__.
function(corvane_tests sub)
  cmake_parse_arguments(ARG "OWN_PCH" "OPTIMIZE" "DEPS;PROPERTIES" ${ARGN})
  if(ARG_OPTIMIZE AND NOT ARG_OPTIMIZE STREQUAL CORVANE_TEST_OPTIMIZE)
    set(ARG_OWN_PCH ON)
  else()
    unset(ARG_OPTIMIZE)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${sub} ${_srcs})
  target_link_libraries(test_${sub} PRIVATE ${ARG_DEPS} corvane_testmain GTest::gtest GTest::gmock)
  # GoogleTest and GoogleMock are the heaviest headers every test includes.
  if(CORVANE_TEST_SHARED_PCH AND NOT ARG_OWN_PCH)
    target_precompile_headers(test_${sub} REUSE_FROM corvane_testmain)
    # GCC passes over a header built with other flags without a word and
    # parses the headers again; the warning says the sharing has stopped.
    target_compile_options(test_${sub} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Winvalid-pch>)
  else()
    target_precompile_headers(test_${sub} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>)
  endif()
  corvane_unity(test_${sub} ${PROJECT_SOURCE_DIR}/tests ${CORVANE_TEST_UNITY_BATCH})
  corvane_test_flags(test_${sub} ${ARG_OPTIMIZE})
  target_compile_definitions(test_${sub} PRIVATE
    CORVANE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  corvane_test_chunks(test_${sub} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# corvane_test_chunks(<target> [PROPERTIES <ctest properties...>])
# Registers the GoogleTest executable's tests with ctest when ctest runs (the
# list is read again whenever the executable is newer), in chunks of up to
# CORVANE_TEST_CHUNK tests per process, a long suite cut and short ones
# gathered (cmake/TestChunks.cmake),
# the usual seconds of the long ones (cmake/TestCosts.txt) as their COST.
# Chunks time out after 600 s: a few tests of a suite may each take long.
set(CORVANE_TEST_CHUNK 16 CACHE STRING "Most tests that ctest runs in one process")
function(corvane_test_chunks target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  set(_props TIMEOUT 600 ${ARG_PROPERTIES})
  set(_text "")
  foreach(_p IN LISTS _props)
    string(APPEND _text " [==[${_p}]==]")
  endforeach()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_chunks.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(EXE [==[$<TARGET_FILE:${target}>]==])
set(OUT [==[${_out}]==])
if(EXISTS \"\${EXE}\")
  set(COSTS [==[${PROJECT_SOURCE_DIR}/cmake/TestCosts.txt]==])
  if(NOT EXISTS \"\${OUT}\" OR NOT \"\${OUT}\" IS_NEWER_THAN \"\${EXE}\" OR
     NOT \"\${OUT}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${OUT}\" IS_NEWER_THAN \"\${COSTS}\" OR
     NOT \"\${OUT}\" IS_NEWER_THAN [==[${PROJECT_SOURCE_DIR}/cmake/TestChunks.cmake]==])
    set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(CHUNK ${CORVANE_TEST_CHUNK})
    set(RUNNER [==[${PROJECT_SOURCE_DIR}/scripts/run-test-chunk.sh]==])
    set(PROPS [=[${_text}]=])
    include([==[${PROJECT_SOURCE_DIR}/cmake/TestChunks.cmake]==])
  endif()
  include(\"\${OUT}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
