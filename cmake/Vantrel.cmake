# Shared build rules. A package is one folder: its *.cpp files (but *_test.cpp)
# form the static library vt_<name>; its *_test.cpp files form one GoogleTest
# binary labelled <label> for `ctest -L <label>`.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(VANTREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

if(VANTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTREL_SANITIZE STREQUAL "fuzz")
  # ASan and UBSan with GCC's coverage hooks for libFuzzer (tools/fuzz).
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      $<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc,trace-cmp>)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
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

# Test code carries line tables only (-g1; the code made is the same as with
# -g): backtraces and sanitizer reports keep their files and lines, and a test
# file compiles in about 30 % less time than with full debug info. The
# libraries under test keep the build type's -g.
set(VANTREL_TEST_OPTIONS ${VANTREL_WARNINGS} $<$<CONFIG:RelWithDebInfo>:-g1>)

# vantrel_package(<name> [LABEL <label>] [DEPS <targets...>] [TEST_DEPS <targets...>])
function(vantrel_package name)
  cmake_parse_arguments(P "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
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
    target_compile_options(${lib} PRIVATE ${VANTREL_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(tests AND BUILD_TESTING)
    set(test_bin ${name}_test)
    add_executable(${test_bin} ${tests})
    target_compile_options(${test_bin} PRIVATE ${VANTREL_TEST_OPTIONS})
    target_link_libraries(${test_bin} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
  target_compile_options(${bin} PRIVATE ${VANTREL_TEST_OPTIONS})
  target_link_libraries(${bin} PRIVATE ${S_LIBS} vt_testing GTest::gtest GTest::gtest_main)
  target_compile_definitions(${bin} PRIVATE
    VANTREL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    VANTREL_STANDIN="${PROJECT_BINARY_DIR}/sdl3-standin/libSDL3.so.0"
    VANTREL_DUMP_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(${bin} PROPERTIES LABELS ${S_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
