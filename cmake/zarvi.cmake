# Shared helpers: warnings as errors for our own targets, and test registration.

function(zarvi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    # Designated initializers leave defaulted members out on purpose.
    -Wno-missing-field-initializers
    # g++ 12 reports moves of std::expected and std::optional as reads of
    # uninitialised members (false positives that change with the optimiser);
    # clang, which builds the fuzzers, has no such option.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()

# Test programs are built without optimisation in every build: each is
# compiled once and run once, and what it tests keeps the build's own.
# Fortified libc calls need optimisation, so they are left out there.
set(ZARVI_TEST_PROGRAM_OPTIONS -O0 -U_FORTIFY_SOURCE)

# What else serves only the tests (their helpers and hosts, the local voice
# server) gets these options after the build's own. The sanitizer builds give
# -O0, which halves most of what they compile and checks that code as well;
# elsewhere the benchmarks measure through some of it.
set(ZARVI_TEST_CODE_OPTIONS "" CACHE STRING "Compile options for the tests' helpers and the local voice server")

function(zarvi_test_code target)
  target_compile_options(${target} PRIVATE ${ZARVI_TEST_CODE_OPTIONS})
endfunction()

# zarvi_library(name SOURCES... DEPS...): a static library with include/ public.
function(zarvi_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZARVI_LIBRARY_UNITY_BATCH})
  zarvi_warnings(${name})
endfunction()

# Test sources compiled together in batches of this many: each batch parses
# GoogleTest, JSON and the standard library once and instantiates their
# templates once, which is most of a test file's build time.
set(ZARVI_TEST_UNITY_BATCH 8)
# Library sources likewise, in batches of this many. A batch is one job: at
# this size none takes longer than a Beast file, the longest jobs, so that
# on two processors the batches do not lengthen the build.
set(ZARVI_LIBRARY_UNITY_BATCH 8)

# zarvi_test(name SOURCES... DEPS... [WRAPPER command...] [LABELS label...] [SOUND_SERVERS]
#            [PROCESSORS n]):
# one GoogleTest binary, each case a CTest test; WRAPPER runs the listing and
# every case through that command (for example one that provides a service).
# SOUND_SERVERS runs every case through scripts/pulse-test-server on a private
# PulseAudio server, and once more, named "pipewire.<case>", on PipeWire.
# PROCESSORS is what each case keeps busy (calls in real time, a window), so
# that ctest, given the machine's processors as its job count, never runs
# more of them at once than the machine can keep in time.
# In the AddressSanitizer build, a leak that any program of a test reports
# (the headless host checks before it leaves) fails the test, even when the
# program's exit status goes unread.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  set(ZARVI_LEAK_CHECKED ON)
endif()

function(zarvi_test name)
  if(NOT ZARVI_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SOUND_SERVERS" "PROCESSORS" "SOURCES;DEPS;WRAPPER;LABELS" ${ARGN})
  if(ARG_SOUND_SERVERS)
    set(ARG_WRAPPER ${PROJECT_SOURCE_DIR}/scripts/pulse-test-server run)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZARVI_TEST_UNITY_BATCH})
  if(ARG_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  zarvi_warnings(${name})
  target_compile_options(${name} PRIVATE ${ZARVI_TEST_PROGRAM_OPTIONS})
  set(properties)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_PROCESSORS)
    list(APPEND properties PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ZARVI_LEAK_CHECKED)
    list(APPEND properties FAIL_REGULAR_EXPRESSION "LeakSanitizer")
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
  endif()
  if(ARG_SOUND_SERVERS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_PREFIX "pipewire."
      PROPERTIES ENVIRONMENT "ZARVI_SOUND_SERVER=pipewire" ${properties})
  endif()
endfunction()
