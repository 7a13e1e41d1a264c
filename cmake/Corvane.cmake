# corvane_library(<name> DEPS <libs...>)
# One static library per subsystem folder; every .cpp of the folder belongs to it.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# corvane_tests(<subsystem> DEPS <libs...> [PROPERTIES <ctest properties...>])
# One test executable per subsystem, from every *_test.cpp of tests/<subsystem>;
# PROPERTIES are added to every test it holds.
function(corvane_tests sub)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${sub} ${_srcs})
  target_link_libraries(test_${sub} PRIVATE ${ARG_DEPS} corvane_testmain GTest::gtest GTest::gmock)
  target_compile_definitions(test_${sub} PRIVATE
    CORVANE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${sub} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
