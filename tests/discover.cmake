# Turns the test program's own list of tests into ctest tests; run after every link of the
# program.
#   cmake -DPROGRAM=<test program> -DTESTS_DIR=<tests/ of the sources> -DBUILD_DIR=<build root>
#         -DLISTING=<json file> -DRESULTS=<results directory> -DOUT=<ctest file>
#         -DPER_SUITE=<ON|OFF> -DPACK=<tests> -DSHARED_PEER=<regex of the suffix>
#         -DCOSTS=<tests/test_costs.txt> -P discover.cmake
#
# Every test the program holds lands in exactly one ctest test, labelled one of two ways:
# - "system": a test whose source is under tests/cli/ (the built binary run as an operator
#   runs it) or whose suite's name ends in SHARED_PEER ("AgainstMoto", "AgainstAzureFake": a suite
#   against the AWS or the Azure peer), or whose instantiation's prefix does
#   ("LiveAwsAgainstMoto/ProviderConformance");
# - "library": every other test.
# A suite against a peer runs as one ctest test, so that the suite's tests share one started peer
# (moto and the Azure fake take seconds to start). With PER_SUITE every other suite runs as one
# ctest test too, or packed with its neighbours (PACK, below): an instrumented program takes
# seconds to start and to end. Without it, each other test runs in a process of its own. Each run writes gtest's JSON report to RESULTS, where
# scripts/check_test_runs.py counts what ran against LISTING, the program's list of the tests it
# holds. Disabled tests are left out, as gtest leaves them out of a run.
cmake_minimum_required(VERSION 3.25)

foreach(var PROGRAM TESTS_DIR BUILD_DIR LISTING RESULTS OUT PER_SUITE PACK SHARED_PEER COSTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "discover.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE "${LISTING}")
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_output=json:${LISTING}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 120)
if(NOT status EQUAL 0 OR NOT EXISTS "${LISTING}")
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${status}):\n${output}")
endif()
file(READ "${LISTING}" listing)

file(REAL_PATH "${TESTS_DIR}/cli" cli_dir)
string(APPEND cli_dir "/")
string(LENGTH "${cli_dir}" cli_dir_length)

# Whether a test's source file lies under tests/cli/. The listing names the file as the compiler
# was given it, which is relative to the build root when ccache rewrote the path.
set(cli_files "")
set(other_files "")
macro(under_cli file result)
  if(NOT "${file}" IN_LIST cli_files AND NOT "${file}" IN_LIST other_files)
    file(REAL_PATH "${file}" path BASE_DIRECTORY "${BUILD_DIR}")
    string(SUBSTRING "${path}" 0 ${cli_dir_length} head)
    if(head STREQUAL cli_dir)
      list(APPEND cli_files "${file}")
    else()
      list(APPEND other_files "${file}")
    endif()
  endif()
  if("${file}" IN_LIST cli_files)
    set(${result} TRUE)
  else()
    set(${result} FALSE)
  endif()
endmacro()

set(script "")
set(entry 0)
# The seconds COSTS gives the long tests (a line "<seconds> <ctest name>"; "#" begins a note).
file(STRINGS "${COSTS}" cost_lines REGEX "^ *[0-9]+ [^ ]+$")
foreach(line IN LISTS cost_lines)
  string(REGEX MATCH "^ *([0-9]+) ([^ ]+)$" matched "${line}")
  set("cost_of_${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
endforeach()

# One ctest test: its name, the gtest filter, its label and time limit. A run with several jobs
# starts the tests of the highest cost first. Until a build has timed its tests once (a fresh
# checkout, as on CI), a test's cost is its seconds in COSTS, and the time limit for a test
# missing there: the short tests start first, then the long ones longest first, so that the
# lanes end together instead of one long suite running on alone.
macro(add_entry name filter label timeout)
  set(report "${RESULTS}/${entry}.json")
  if(DEFINED "cost_of_${name}")
    set(cost "${cost_of_${name}}")
  else()
    set(cost "${timeout}")
  endif()
  string(APPEND script
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==] "
    "[==[--gtest_output=json:${report}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${label} TIMEOUT ${timeout} "
    "COST ${cost})\n")
  math(EXPR entry "${entry} + 1")
endmacro()

# With PER_SUITE, suites of one label are packed into one ctest test until it holds at least
# PACK tests (1: every suite alone). An instrumented program takes about a second to start and to
# end, which hundreds of small suites pay once each otherwise. A pack is named after its first and
# last suite; its gtest output names every test that failed.
foreach(label IN ITEMS library system)
  set(pack_${label}_names "")
  set(pack_${label}_filters "")
  set(pack_${label}_count 0)
endforeach()
macro(end_pack label)
  list(LENGTH pack_${label}_names pack_suites)
  if(pack_suites GREATER 0)
    list(GET pack_${label}_names 0 pack_first)
    list(GET pack_${label}_names -1 pack_last)
    if(pack_suites EQUAL 1)
      set(pack_name "${pack_first}")
    else()
      set(pack_name "${pack_first}..${pack_last}")
    endif()
    string(JOIN ":" pack_filter ${pack_${label}_filters})
    add_entry("${pack_name}" "${pack_filter}" ${label} 1500)
  endif()
  set(pack_${label}_names "")
  set(pack_${label}_filters "")
  set(pack_${label}_count 0)
endmacro()
macro(add_to_pack label name filter count)
  list(APPEND pack_${label}_names "${name}")
  list(APPEND pack_${label}_filters "${filter}")
  math(EXPR pack_${label}_count "${pack_${label}_count} + ${count}")
  if(NOT pack_${label}_count LESS PACK)
    end_pack(${label})
  endif()
endmacro()

string(JSON suites LENGTH "${listing}" testsuites)
if(suites GREATER 0)
  math(EXPR last_suite "${suites} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON suite GET "${listing}" testsuites ${s})
    string(JSON suite_name GET "${suite}" name)
    string(JSON tests LENGTH "${suite}" testsuite)
    if(tests EQUAL 0 OR suite_name MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    # A typed suite is listed as <name>/<index>, an instantiated one as <prefix>/<name>; a
    # table of behaviours run against several providers names the peer in the prefix of its
    # instantiation instead (<prefix naming the peer>/<name>).
    if(suite_name MATCHES "${SHARED_PEER}(/[0-9]+)?$"
       OR suite_name MATCHES "^[A-Za-z0-9_]*${SHARED_PEER}/[A-Za-z0-9_]+$")
      add_entry("${suite_name}" "${suite_name}.*" system 1200)
      continue()
    endif()
    set(library_tests "")
    set(system_tests "")
    math(EXPR last_test "${tests} - 1")
    foreach(t RANGE ${last_test})
      string(JSON test_name GET "${suite}" testsuite ${t} name)
      if(test_name MATCHES "^DISABLED_")
        continue()
      endif()
      string(JSON test_file GET "${suite}" testsuite ${t} file)
      under_cli("${test_file}" cli)
      if(cli)
        list(APPEND system_tests "${test_name}")
      else()
        list(APPEND library_tests "${test_name}")
      endif()
    endforeach()
    list(LENGTH library_tests library_count)
    list(LENGTH system_tests system_count)
    foreach(label IN ITEMS library system)
      if(${label}_count EQUAL 0)
        continue()
      endif()
      if(NOT PER_SUITE)
        foreach(test_name IN LISTS ${label}_tests)
          add_entry("${suite_name}.${test_name}" "${suite_name}.${test_name}" ${label} 300)
        endforeach()
      elseif(library_count GREATER 0 AND system_count GREATER 0)
        # A suite with tests of both kinds: one ctest test for each kind.
        list(TRANSFORM ${label}_tests PREPEND "${suite_name}." OUTPUT_VARIABLE names)
        string(JOIN ":" filter ${names})
        add_to_pack(${label} "${suite_name}:${label}" "${filter}" ${${label}_count})
      else()
        add_to_pack(${label} "${suite_name}" "${suite_name}.*" ${${label}_count})
      endif()
    endforeach()
  endforeach()
endif()
foreach(label IN ITEMS library system)
  end_pack(${label})
endforeach()

file(WRITE "${OUT}" "${script}")
