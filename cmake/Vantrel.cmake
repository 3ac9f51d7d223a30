# Shared build rules. A package is one folder: its *.cpp files (but *_test.cpp)
# form the static library vt_<name>; its *_test.cpp files form one GoogleTest
# binary labelled <label> for `ctest -L <label>`.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(VANTREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

set(VANTREL_TEST_OPT -Og)
if(VANTREL_SANITIZE STREQUAL "address")
  # -O0, test files too: the sanitizers find the same faults, and the
  # instrumented code compiles in about 60 % of the time -O1 takes (a
  # Prometheus batch: 73 CPU-s at -O1, 44 at -O0).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      $<$<CONFIG:RelWithDebInfo>:-O0>)
  set(VANTREL_TEST_OPT -O0)
  add_link_options(-fsanitize=address,undefined)
  # -DVANTREL_UBSAN_SKIP=<checks> leaves those of UndefinedBehaviorSanitizer
  # out (CI: null and alignment, whose type checks at every pointer use are
  # about a quarter of the tree's compile; a null dereference still stops
  # with AddressSanitizer's report).
  set(VANTREL_UBSAN_SKIP "" CACHE STRING "UndefinedBehaviorSanitizer checks an address build leaves out")
  if(VANTREL_UBSAN_SKIP)
    add_compile_options(-fno-sanitize=${VANTREL_UBSAN_SKIP})
  endif()
  # Instrumented globals carry about a million pointers in a test binary,
  # which a position-independent executable relocates at every start (0.12
  # of a second and 15,000 page faults before main; 0.07 s and 8,000 with
  # them resolved at link time). A suite starts every test on its own, so
  # this tree's executables are not position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(VANTREL_SANITIZE STREQUAL "fuzz")
  # ASan and UBSan with GCC's coverage hooks for libFuzzer (tools/fuzz).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      $<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc,trace-cmp>)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTREL_SANITIZE STREQUAL "thread")
  # -O1: what the sanitizer's authors advise, and the instrumented libraries
  # compile in about four fifths of the time -O2 takes.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CONFIG:RelWithDebInfo>:-O1>)
  add_link_options(-fsanitize=thread)
  # What includes protobuf's or gRPC's headers loses __SANITIZE_THREAD__
  # (sdk/proto/modulev1): code that asks whether it runs under the sanitizer
  # asks for this too.
  add_compile_definitions(VANTREL_TSAN=1)
endif()

# The program and the benchmarks allocate through mimalloc when it is
# installed (scripts/setup installs it): the world model's commits and the
# freeing of replaced snapshots on another thread cost about half of what
# they cost with glibc's allocator. Sanitizer builds keep the sanitizer's.
# With its header, vt_heap_pages (base/alloc) asks it for large OS pages.
# Link ${VANTREL_ALLOCATOR} into an executable to use it.
set(VANTREL_ALLOCATOR "")
if(NOT VANTREL_SANITIZE)
  find_library(VANTREL_MIMALLOC NAMES mimalloc)
  find_path(VANTREL_MIMALLOC_INCLUDE mimalloc.h)
  if(VANTREL_MIMALLOC)
    set(VANTREL_ALLOCATOR ${VANTREL_MIMALLOC})
    if(VANTREL_MIMALLOC_INCLUDE)
      add_library(vt_heap_pages OBJECT ${CMAKE_CURRENT_LIST_DIR}/../base/alloc/heap_pages.cpp)
      target_include_directories(vt_heap_pages PRIVATE ${VANTREL_MIMALLOC_INCLUDE})
      set(VANTREL_ALLOCATOR vt_heap_pages ${VANTREL_MIMALLOC})
    endif()
  endif()
endif()

# The default build (RelWithDebInfo) carries line tables only (-g1):
# backtraces, sanitizer reports and profiles keep their files and lines, and
# a file compiles in about a fifth less time than with full debug info. A
# Debug build keeps -g for stepping through with the values of variables.
# -DVANTREL_LINE_TABLES=OFF (CI's test tree) compiles without them (-g0): a
# file compiles in about a tenth less time and the tree takes a third of the
# disk. Targets that name allocation sites by file and line keep them (the
# target property VANTREL_LINE_TABLES), and so do the precompiled headers: a
# header made with line tables serves files without, not the other way round.
option(VANTREL_LINE_TABLES "carry line tables in RelWithDebInfo builds" ON)
if(VANTREL_LINE_TABLES)
  set(VANTREL_G -g1)
else()
  set(VANTREL_G "$<IF:$<BOOL:$<TARGET_PROPERTY:VANTREL_LINE_TABLES>>,-g1,-g0>")
endif()
add_compile_options("$<$<CONFIG:RelWithDebInfo>:${VANTREL_G}>")

# GCC collects its garbage once its heap passes 128 MB. Where every core has
# 1.5 GB of memory or more, it is told to start at 1 GB instead: most files
# then compile without a collection, about 8 % faster, and a large batch
# takes about a third more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  cmake_host_system_information(RESULT vantrel_mem_mb QUERY TOTAL_PHYSICAL_MEMORY)
  cmake_host_system_information(RESULT vantrel_cores QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR vantrel_mem_needed "${vantrel_cores} * 1536")
  if(vantrel_mem_mb GREATER_EQUAL vantrel_mem_needed)
    add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
  endif()
endif()

# Static libraries are thin archives: they name their objects instead of
# holding a copy, which every tree would otherwise carry twice.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Programs and tests link with lld where it is installed (scripts/setup
# installs it): the build links about 150 large binaries, and lld takes about
# a third of the CPU time and a quarter of the wall time of the default linker
# for each. -DVANTREL_LLD=OFF keeps the default linker.
option(VANTREL_LLD "link with lld when it is installed" ON)
if(VANTREL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" VANTREL_HAVE_LLD)
  if(VANTREL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Test code carries line tables only (-g1) and is optimised with -Og: a test
# file is checks and fixtures that run a few times, and it compiles in about
# half the time -O2 and full debug info take. The same holds for the fakes and
# rigs only tests run (tools/fake*, TEST_ONLY packages). Backtraces and sanitizer reports
# keep their files and lines; the libraries under test keep the build type's
# -O2 -g. Every test file has -pthread (it defines _REENTRANT, which the
# standard headers look at), so that all of them can share one precompiled
# header.
set(VANTREL_TEST_OPTIONS ${VANTREL_WARNINGS} "$<$<CONFIG:RelWithDebInfo>:${VANTREL_G}>" $<$<CONFIG:RelWithDebInfo>:${VANTREL_TEST_OPT}>
  -pthread)

# Precompiled headers for test files. A test file spends most of its parse
# in GoogleTest and the standard library, and those with HTTP peers in
# cpp-httplib and nlohmann json as well. Each header set is compiled once, by
# a target of its own (vantrel_test_pch) with the test files' options, and the
# test binaries reuse it (REUSE_FROM). The build folder's flags (build type,
# sanitizers) reach every target alike, so a reused header is always made
# with the flags of the files that include it. -DVANTREL_PCH=OFF turns them
# off (the files include what they use either way).
option(VANTREL_PCH "precompile the headers test files share" ON)
set(VANTREL_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <condition_variable>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread>
  <vector>)

# ccache caches a file compiled through a precompiled header only when told
# to overlook what it cannot see through one (macros defined by the file
# before the header, __DATE__ and __TIME__; no file here uses those).
set(VANTREL_PCH_LAUNCHER "")
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(sloppiness "pch_defines,time_macros")
  if(DEFINED ENV{CCACHE_SLOPPINESS})
    set(sloppiness "$ENV{CCACHE_SLOPPINESS},${sloppiness}")
  endif()
  set(VANTREL_PCH_LAUNCHER env "CCACHE_SLOPPINESS=${sloppiness}" ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# vantrel_header_set(<name> OPTIONS <options...> HEADERS <headers...> [DEPS
# <targets...>]): the precompiled header set <name>, made once by a target of
# its own with OPTIONS, line tables and the usage requirements of DEPS.
# vantrel_reuse_header_set(<target> <name>) compiles <target> with it.
function(vantrel_header_set name)
  cmake_parse_arguments(H "" "" "OPTIONS;HEADERS;DEPS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  set_target_properties(${name} PROPERTIES VANTREL_LINE_TABLES ON)
  target_compile_options(${name} PRIVATE ${H_OPTIONS})
  target_link_libraries(${name} PRIVATE ${H_DEPS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
  if(VANTREL_PCH_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER ${VANTREL_PCH_LAUNCHER})
  endif()
endfunction()
function(vantrel_reuse_header_set target name)
  target_precompile_headers(${target} REUSE_FROM ${name})
  if(VANTREL_PCH_LAUNCHER)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${VANTREL_PCH_LAUNCHER})
  endif()
endfunction()

# vantrel_test_pch(<name> [HEADERS <headers...>] [DEPS <targets...>]): the
# header set <name> (GoogleTest, the common standard headers and HEADERS,
# with the usage requirements of DEPS) for vantrel_use_test_pch.
function(vantrel_test_pch name)
  cmake_parse_arguments(H "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT BUILD_TESTING OR NOT VANTREL_PCH)
    return()
  endif()
  vantrel_header_set(${name} OPTIONS ${VANTREL_TEST_OPTIONS} HEADERS ${VANTREL_TEST_PCH_HEADERS} ${H_HEADERS}
    DEPS GTest::gtest ${H_DEPS})
endfunction()

# vantrel_use_test_pch(<target> [<header set>]): compiles the test binary
# <target> with the test files' options and the header set (default
# vt_pch_test). A set made with DEPS is for targets that link those DEPS.
function(vantrel_use_test_pch target)
  set(pch_set vt_pch_test)
  if(ARGC GREATER 1)
    set(pch_set ${ARGV1})
  endif()
  target_compile_options(${target} PRIVATE ${VANTREL_TEST_OPTIONS})
  if(VANTREL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH})
  endif()
  if(BUILD_TESTING AND VANTREL_PCH)
    vantrel_reuse_header_set(${target} ${pch_set})
  endif()
endfunction()

# A test binary of several files compiles them in batches of
# VANTREL_UNITY_BATCH, each batch one translation unit: the files of a binary
# share most of their headers and GoogleTest's instantiations, which are then
# parsed and generated once a batch instead of once a file. A file that cannot
# share a unit (a macro or a file-local name another file of its binary also
# defines) has SKIP_UNITY_BUILD_INCLUSION. -DVANTREL_UNITY_TESTS=OFF builds
# every file on its own. Batches of 16 rather than 8 leave 5 targets of more
# than one batch instead of 15, and those compile in a fifth to a third less
# time (the windowed shell's library: 45 CPU-s in six batches, 30 in three).
option(VANTREL_UNITY_TESTS "compile the files of a test binary in batches" ON)
# The same for a package's library: its files share the package's headers.
option(VANTREL_UNITY_LIBS "compile the files of a package's library in batches" ON)
set(VANTREL_UNITY_BATCH 16 CACHE STRING "files in one unity batch")

vantrel_test_pch(vt_pch_test)

# Libraries share one precompiled header too: the standard headers their
# files include most. A library file spends about a second of its parse in
# them (C++23's <chrono>, <algorithm> and <filesystem> above all), which a
# batch pays once instead of every time. The header is made with the
# libraries' own options (-pthread included: it defines a macro the standard
# headers look at) and line tables, so that it serves every library of the
# tree. vantrel_use_lib_pch(<target> [<header set>]) compiles a library or
# program with it (or with another set made with the same options).
set(VANTREL_LIB_PCH_HEADERS <string> <vector> <algorithm> <string_view> <cstdint> <memory> <cmath> <chrono>
  <functional> <optional> <utility> <map> <mutex> <thread> <cstring> <span> <atomic> <unordered_map>
  <filesystem> <array> <limits> <condition_variable> <set>)
if(VANTREL_PCH)
  vantrel_header_set(vt_pch_lib OPTIONS ${VANTREL_WARNINGS} -pthread HEADERS ${VANTREL_LIB_PCH_HEADERS})
endif()
# GCC 12 loses the system-header mark of the standard library's inlined
# code read from a precompiled header, and its known false alarms on
# std::string copies (-Warray-bounds, -Wstringop-overflow) then show in two
# files; a build with -DVANTREL_PCH=OFF keeps those warnings.
set(VANTREL_LIB_PCH_OPTIONS
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds;-Wno-stringop-overflow>")
function(vantrel_use_lib_pch target)
  set(pch_set vt_pch_lib)
  if(ARGC GREATER 1)
    set(pch_set ${ARGV1})
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  if(VANTREL_PCH)
    target_compile_options(${target} PRIVATE ${VANTREL_LIB_PCH_OPTIONS})
    vantrel_reuse_header_set(${target} ${pch_set})
  endif()
endfunction()
# For test binaries with HTTP peers: cpp-httplib as vt_testhttp
# (base/testhttp) compiles it, and nlohmann json.
if(BUILD_TESTING AND VANTREL_PCH)
  pkg_check_modules(VANTREL_PCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  vantrel_test_pch(vt_pch_testhttp HEADERS <httplib.h> <nlohmann/json.hpp> DEPS PkgConfig::VANTREL_PCH_HTTPLIB)
  target_compile_definitions(vt_pch_testhttp PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
endif()

# vantrel_unity_lib(<target>): a library's files compiled in batches
# (-DVANTREL_UNITY_LIBS=OFF: one by one).
function(vantrel_unity_lib target)
  if(VANTREL_UNITY_LIBS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTREL_UNITY_BATCH})
    # A batch includes the package's files, and GCC then takes a class
    # of one file with a member of that file's unnamed namespace for one
    # of a header.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# vantrel_code(<target>): a library or program of the product, or a tool
# built beside it: the warnings and the libraries' header set.
function(vantrel_code target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS})
  vantrel_use_lib_pch(${target})
endfunction()

# vantrel_pick_test_pch(<var> <sources...>): the header set for test code of
# these files: the one with cpp-httplib and nlohmann json when at least half
# of them include those, else vt_pch_test.
function(vantrel_pick_test_pch var)
  set(http 0)
  foreach(t IN LISTS ARGN)
    file(STRINGS ${t} inc REGEX "^#include [<\"](httplib\\.h|base/testhttp/http_fake\\.h|nlohmann/json\\.hpp)[>\"]")
    if(inc)
      math(EXPR http "${http} + 1")
    endif()
  endforeach()
  list(LENGTH ARGN n)
  math(EXPR http2 "${http} * 2")
  if(http GREATER 0 AND http2 GREATER_EQUAL n)
    set(${var} vt_pch_testhttp PARENT_SCOPE)
  else()
    set(${var} vt_pch_test PARENT_SCOPE)
  endif()
endfunction()

# vantrel_test_code(<target>): a fake, rig or fixture only tests run (a
# TEST_ONLY package, tools/fake*): the test files' options and the header set
# its files call for, with the definitions that set was made with.
function(vantrel_test_code target)
  target_compile_options(${target} PRIVATE ${VANTREL_TEST_OPTIONS})
  if(NOT BUILD_TESTING OR NOT VANTREL_PCH)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files)
  foreach(f IN LISTS srcs)
    if(f MATCHES "\\.cpp$")
      if(NOT IS_ABSOLUTE ${f})
        set(f ${dir}/${f})
      endif()
      list(APPEND files ${f})
    endif()
  endforeach()
  vantrel_pick_test_pch(pch ${files})
  # The sets were made with GoogleTest's definitions.
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
  if(pch STREQUAL "vt_pch_testhttp")
    target_compile_definitions(${target} PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(${target} PRIVATE PkgConfig::VANTREL_PCH_HTTPLIB)
  endif()
  vantrel_reuse_header_set(${target} ${pch})
endfunction()

# vantrel_package(<name> [TEST_ONLY] [LABEL <label>] [DEPS <targets...>] [TEST_DEPS <targets...>])
# A TEST_ONLY package (fixtures, fakes, rigs linked only into tests) compiles
# with the test files' options.
function(vantrel_package name)
  cmake_parse_arguments(P "TEST_ONLY" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT P_LABEL)
    set(P_LABEL ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(lib vt_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    if(P_TEST_ONLY)
      vantrel_test_code(${lib})
    else()
      vantrel_code(${lib})
    endif()
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
    vantrel_unity_lib(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(tests AND BUILD_TESTING)
    set(test_bin ${name}_test)
    add_executable(${test_bin} ${tests})
    target_link_libraries(${test_bin} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set(pch vt_pch_test)
    if(vt_testhttp IN_LIST P_TEST_DEPS)
      vantrel_pick_test_pch(pch ${tests})
    endif()
    vantrel_use_test_pch(${test_bin} ${pch})
    target_compile_definitions(${test_bin} PRIVATE
      VANTREL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      VANTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${test_bin}
      PROPERTIES LABELS ${P_LABEL}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

include(GoogleTest)

# vantrel_standin_test(<binary> <source> LABEL <label> LIBS <targets...>)
# A test binary of its own on the stand-in SDL3 (tools/sdl3-standin), which is
# loaded once per process. VANTREL_STANDIN names the library, VANTREL_TESTDATA
# the package's testdata/ and VANTREL_DUMP_DIR where drawn frames are written.
function(vantrel_standin_test bin src)
  cmake_parse_arguments(S "" "LABEL" "LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${bin} ${src})
  add_dependencies(${bin} sdl3_standin)
  vantrel_use_test_pch(${bin})
  target_link_libraries(${bin} PRIVATE ${S_LIBS} vt_testing GTest::gtest GTest::gtest_main)
  target_compile_definitions(${bin} PRIVATE
    VANTREL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    VANTREL_STANDIN="${PROJECT_BINARY_DIR}/sdl3-standin/libSDL3.so.0"
    VANTREL_DUMP_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(${bin} PROPERTIES LABELS ${S_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
