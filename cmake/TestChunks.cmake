# Run by ctest (through a test include file written by corvane_test_chunks):
# lists the tests of one GoogleTest executable and registers them with ctest
# in chunks, each chunk one process running up to CHUNK tests: a suite of more
# is cut into chunks of its own, and small suites share a chunk. A process of
# a sanitizer build costs a fraction of a second before its first test and at
# its leak check, which for a suite of a few short tests is most of its time;
# the tests already pass sharing a process, since the shuffled pass runs each
# executable whole. A suite with a usual time of its own (COSTS) keeps a chunk
# of its own, so that ctest still starts the long ones first.
#
# Inputs: EXE, RUNNER (the script that runs a chunk), WORKDIR, OUT (the file
# written), CHUNK, PROPS (ctest properties), COSTS (the file of the chunks'
# usual seconds, given to ctest as their COST, so the longest start first).
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE _list ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${_rc}):\n${_list}\n${_err}")
endif()

file(STRINGS "${COSTS}" _cost_lines REGEX "^[0-9]")
foreach(_c IN LISTS _cost_lines)
  if(_c MATCHES "^([0-9.]+) (.+)$")
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" _id)
    set(_cost_${_id} "${CMAKE_MATCH_1}")
  endif()
endforeach()

# Writes the ctest entry NAME running ARGS, with its cost when it has one.
macro(_add_chunk _cname _cargs)
  string(MAKE_C_IDENTIFIER "${_cname}" _id)
  set(_cost "")
  if(DEFINED _cost_${_id})
    set(_cost " COST ${_cost_${_id}}")
  endif()
  string(APPEND _out "add_test([==[${_cname}]==] [==[${RUNNER}]==] [==[${EXE}]==] [==[${_cargs}]==])\n")
  string(APPEND _out "set_tests_properties([==[${_cname}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] ${PROPS}${_cost})\n")
endmacro()

string(REPLACE ";" "\\;" _list "${_list}")
string(REPLACE "\n" ";" _lines "${_list}")
set(_out "")
set(_suite "")
set(_tests "")

# Writes the pending suite's chunks. A long suite is cut into chunks that
# name their tests; a short one runs by "Suite.*", in a chunk of its own when
# it has a usual time, else gathered with the next short ones, as the chunk
# "<first suite>+<number of the others>".
set(_packed_names "")
set(_packed_filter "")
set(_packed_n 0)
set(_packed_others 0)
macro(_flush_packed)
  if(NOT _packed_names STREQUAL "")
    if(_packed_others GREATER 0)
      string(APPEND _packed_names "+${_packed_others}")
    endif()
    _add_chunk("${_packed_names}" "--gtest_filter=${_packed_filter}")
    set(_packed_names "")
    set(_packed_filter "")
    set(_packed_n 0)
    set(_packed_others 0)
  endif()
endmacro()
macro(_flush_suite)
  if(NOT _suite STREQUAL "")
    list(LENGTH _tests _n)
    set(_name "${_suite}")
    string(REGEX REPLACE "\\.$" "" _name "${_name}")
    string(MAKE_C_IDENTIFIER "${_name}" _sid)
    if(_n LESS_EQUAL CHUNK AND DEFINED _cost_${_sid})
      _add_chunk("${_name}" "--gtest_filter=${_suite}*")
    elseif(_n LESS_EQUAL CHUNK)
      math(EXPR _after "${_packed_n} + ${_n}")
      if(_after GREATER CHUNK)
        _flush_packed()
      endif()
      if(_packed_names STREQUAL "")
        set(_packed_names "${_name}")
        set(_packed_filter "${_suite}*")
      else()
        math(EXPR _packed_others "${_packed_others} + 1")
        string(APPEND _packed_filter ":${_suite}*")
      endif()
      math(EXPR _packed_n "${_packed_n} + ${_n}")
    else()
      set(_part 1)
      set(_filter "")
      set(_in 0)
      foreach(_t IN LISTS _tests)
        if(_filter STREQUAL "")
          set(_filter "${_suite}${_t}")
        else()
          string(APPEND _filter ":${_suite}${_t}")
        endif()
        math(EXPR _in "${_in} + 1")
        if(_in EQUAL CHUNK)
          _add_chunk("${_name}#${_part}" "--gtest_filter=${_filter}")
          math(EXPR _part "${_part} + 1")
          set(_filter "")
          set(_in 0)
        endif()
      endforeach()
      if(NOT _filter STREQUAL "")
        _add_chunk("${_name}#${_part}" "--gtest_filter=${_filter}")
      endif()
    endif()
  endif()
endmacro()

foreach(_line IN LISTS _lines)
  # Typed and value-parameterised tests carry a comment after their name.
  string(REGEX REPLACE " *#.*$" "" _line "${_line}")
  if(_line MATCHES "^  +([^ ]+)$")
    list(APPEND _tests "${CMAKE_MATCH_1}")
  elseif(_line MATCHES "^([^ ]+\\.)$")
    set(_next "${CMAKE_MATCH_1}")  # the flush's own matching overwrites it
    _flush_suite()
    set(_suite "${_next}")
    set(_tests "")
  endif()
endforeach()
_flush_suite()
_flush_packed()
file(WRITE "${OUT}" "${_out}")
