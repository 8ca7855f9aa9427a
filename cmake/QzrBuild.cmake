# Build conventions shared by every component of the suite.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
option(QZR_WERROR "Treat compiler warnings as errors" ON)
set(QZR_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan+UBSan) or thread (TSan)")
option(QZR_FUZZ "Build libFuzzer targets (needs clang)" OFF)
option(QZR_BENCHMARKS "Build the benchmarks under bench/ with all" ON)

# Assertions stay on in every build: a broken invariant must stop with file and line.
# Sanitizer reports need file and line, not types and locals: line tables only
# (-g1), which takes about a third off the compile time of full debug info.
if(QZR_SANITIZE STREQUAL "")
  set(qzr_debug_info -g)
else()
  set(qzr_debug_info -g1)
endif()
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 ${qzr_debug_info}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 ${qzr_debug_info}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELEASE "-O2" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2" CACHE STRING "" FORCE)

# LLVM's linker where it is installed (scripts/setup.sh): a fraction of the
# GNU linker's time for programs that link Qt and the static libraries.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QZR_HAVE_LLD)
if(QZR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra)
if(QZR_WERROR)
  add_compile_options(-Werror)
endif()

if(QZR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QZR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QZR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QZR_SANITIZE must be empty, address or thread")
endif()

# Fuzz builds instrument every library for coverage, so libFuzzer sees the
# paths its inputs reach inside the code under test, not only in the target.
if(QZR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QZR_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(QZR_SANITIZE STREQUAL "")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# The program's run-time folder, laid out as the program expects to find it.
set(QZR_DIST_DIR        ${CMAKE_BINARY_DIR}/dist)
set(QZR_HEXLINK_SUBDIR  x64)
set(QZR_HEXLINK_DIR     ${QZR_DIST_DIR}/hexlink/${QZR_HEXLINK_SUBDIR})
set(QZR_BOARD_LIB_DIR   ${QZR_DIST_DIR}/hexlink/dlls/comms_capture/QZRL/x64)
set(QZR_CL_DIR          ${QZR_DIST_DIR}/cl)
set(QZR_RESOURCES_DIR   ${QZR_DIST_DIR}/Resources)
# Folder of the simulated board server, as the service-path setting names it.
set(QZR_SERVICE_DIR     ${CMAKE_BINARY_DIR}/service)
# Stand-ins for hardware and outside libraries that tests load at run time.
set(QZR_SIM_LIB_DIR     ${CMAKE_BINARY_DIR}/simlib)
file(MAKE_DIRECTORY ${QZR_DIST_DIR} ${QZR_HEXLINK_DIR} ${QZR_BOARD_LIB_DIR}
     ${QZR_CL_DIR} ${QZR_RESOURCES_DIR} ${QZR_SERVICE_DIR} ${QZR_SIM_LIB_DIR})

# Every test gets its own shared folder so runs never see each other's locks.
set(QZR_TEST_SHARED_DIR ${CMAKE_BINARY_DIR}/test-shared)

function(qzr_add_component_dirs base)
  foreach(dir ${ARGN})
    if(EXISTS ${base}/${dir}/CMakeLists.txt)
      add_subdirectory(${base}/${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(qzr_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qzr_shared_library(<target> FILE_NAME <name> DEST <dir> SOURCES ... [EXPORTS <list-file>])
# A deliverable shared library: file name without "lib" and with ".so", SONAME
# equal to the file name, hidden visibility, and (with EXPORTS) a test that the
# dynamic symbol table holds exactly the names in <list-file>.
function(qzr_shared_library target)
  cmake_parse_arguments(A "" "FILE_NAME;DEST;EXPORTS" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME ${A_FILE_NAME}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${A_DEST}
    BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
  # In a fuzz build clang's sanitizer and coverage runtimes live in the
  # fuzzing program, which resolves those symbols of the libraries it loads.
  if(NOT QZR_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(A_EXPORTS)
    add_test(NAME ${target}.exports
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:${target}>
              ${CMAKE_CURRENT_SOURCE_DIR}/${A_EXPORTS})
  endif()
endfunction()

# qzr_whole_archive_library(<target> SOURCES ... [LIBS ...])
# A static library (<target>_archive) whose every object file goes into each
# program that links <target>, directly or through other libraries: for object
# files that only register something during static initialisation, which no
# other code refers to and a plain archive link would leave out.
function(qzr_whole_archive_library target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target}_archive STATIC ${A_SOURCES})
  target_link_libraries(${target}_archive PUBLIC ${A_LIBS})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_archive>")
endfunction()

# Header-only helpers that every test program may include (log capture, ...).
add_library(qzr_test_support INTERFACE)
target_include_directories(qzr_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/testsupport)

# Everything the tests labelled threads run, and no more: the ThreadSanitizer
# pass builds this target instead of all (tests add themselves in qzr_gtest;
# a test of another kind adds its programs with add_dependencies).
add_custom_target(qzr_threads_tests)

# Sanitized programs run several times slower, the more so on few processors:
# their time limits grow by this factor.
if(QZR_SANITIZE STREQUAL "")
  set(QZR_TEST_TIMEOUT_SCALE 1)
else()
  set(QZR_TEST_TIMEOUT_SCALE 3)
endif()

# Under the race checker, glib (Qt's threads each keep a glib main context)
# takes its small blocks from pages that its slice allocator passes between
# threads under locks the checker cannot see: a page freed by another thread
# than the one that took it, as threads end, looks like a race, now and then.
# The tests get plain malloc and free from glib instead.
if(QZR_SANITIZE STREQUAL "thread")
  set(QZR_TEST_SANITIZER_ENV G_SLICE=always-malloc)
else()
  set(QZR_TEST_SANITIZER_ENV "")
endif()

# Tests that share the board server's fixed port 4012 and the shared folder
# (LOCK board_server) run side by side where the system gives each a network
# namespace of its own (checked once, at configure time; -DQZR_TEST_NETNS=OFF
# turns it off): each runs through scripts/with-own-net.sh, in a namespace and
# a fresh shared folder of its own. Elsewhere they take turns under the lock.
if(NOT DEFINED QZR_TEST_NETNS)
  execute_process(COMMAND unshare -n sh -c "ip link set lo up"
    RESULT_VARIABLE netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(netns_rc STREQUAL "0")
    set(netns_ok ON)
  else()
    set(netns_ok OFF)
  endif()
  set(QZR_TEST_NETNS ${netns_ok} CACHE BOOL
    "Tests of the board server's port run in network namespaces of their own")
  message(STATUS "Tests of the board server's port in namespaces of their own: ${netns_ok}")
endif()

# qzr_test_lock(<lock> <runner-var> <lock-var>)
# For tests that share <lock>: the command that runs each (prefix, empty when
# none) and the RESOURCE_LOCK they still need (empty when none).
function(qzr_test_lock lock runner_var lock_var)
  if(lock STREQUAL "board_server" AND QZR_TEST_NETNS)
    set(${runner_var} ${CMAKE_SOURCE_DIR}/scripts/with-own-net.sh PARENT_SCOPE)
    set(${lock_var} "" PARENT_SCOPE)
  else()
    set(${runner_var} "" PARENT_SCOPE)
    set(${lock_var} ${lock} PARENT_SCOPE)
  endif()
endfunction()

# qzr_gtest(<target> SOURCES ... [LIBS ...] [ENV k=v ...] [LOCK name] [LABELS ...] [TIMEOUT s]
#           [RUNNER program])
# One GoogleTest program; each case becomes its own CTest test. A RUNNER runs
# the program (listing included) with its command line, e.g. on a display of its own.
# Tests labelled gui without a RUNNER of their own run on the display they are
# given, or on a private Xvfb screen when DISPLAY is unset. LOCK board_server:
# see qzr_test_lock.
function(qzr_gtest target)
  set(long_first OFF)
  cmake_parse_arguments(A "" "LOCK;TIMEOUT;RUNNER" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  if(NOT A_RUNNER AND "gui" IN_LIST A_LABELS)
    set(A_RUNNER ${CMAKE_SOURCE_DIR}/scripts/with-xvfb.sh --unless-display)
  endif()
  if(A_LOCK)
    # The namespace comes first: a private X server starts inside it.
    qzr_test_lock(${A_LOCK} lock_runner A_LOCK)
    set(A_RUNNER ${lock_runner} ${A_RUNNER})
    set(long_first ON)
  endif()
  if(A_RUNNER)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${A_RUNNER})
  endif()
  if("threads" IN_LIST A_LABELS)
    add_dependencies(qzr_threads_tests ${target})
  endif()
  target_link_libraries(${target} PRIVATE ${A_LIBS} qzr_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Test sources build unoptimised with line tables only: a third of the
  # compile time of -O2 -g for template-heavy test code, half of it under the
  # sanitizers; the code under test keeps its own optimisation.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O0 -g1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${QZR_TEST_TIMEOUT_SCALE}")
  # The discovered tests get their properties from a script that ctest reads
  # after the discovery's own: values go there as bracket arguments, so list
  # values (ENVIRONMENT, LABELS) keep their entries. Passed through
  # gtest_discover_tests, a list value is split into further name/value pairs.
  set(env QZR_SHARED_DIR=${QZR_TEST_SHARED_DIR}/${target}/ QZR_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}
    ${QZR_TEST_SANITIZER_ENV} ${A_ENV})
  set(props "TIMEOUT [==[${A_TIMEOUT}]==] ENVIRONMENT [==[${env}]==]")
  if(A_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${A_LOCK}]==]")
  endif()
  if(long_first)
    # Started first: a chain under a lock overlaps the rest of the run
    # instead of trailing it, and so do the board's long tests side by side.
    string(APPEND props " COST 1000")
  endif()
  if(A_LABELS)
    string(APPEND props " LABELS [==[${A_LABELS}]==]")
  endif()
  math(EXPR discovery_timeout "60 * ${QZR_TEST_TIMEOUT_SCALE}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout}
    TEST_LIST ${target}_TESTS)
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${props_file}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# qzr_fuzz_target(<target> SOURCES ... [LIBS ...] CORPUS <dir>)
# With QZR_FUZZ (clang) a libFuzzer program; otherwise a plain driver that
# replays every file of the corpus, run as an ordinary test.
function(qzr_fuzz_target target)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(QZR_FUZZ)
    add_executable(${target} ${A_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  endif()
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  if(NOT QZR_FUZZ)
    add_test(NAME ${target}.corpus COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
    set_tests_properties(${target}.corpus PROPERTIES TIMEOUT 300
      ENVIRONMENT "QZR_SHARED_DIR=${QZR_TEST_SHARED_DIR}/${target}/")
  endif()
endfunction()
