# Helpers that keep every library's CMakeLists short: sources are picked up from the library's
# folders, tests from its tests/ folder.
#
# glimtra_library(NAME SOURCE_DIRS dir... LINKS lib... [PKG_MODULES mod...])
#   A shared library built from every .cpp/.c under the given folders (relative to the calling
#   CMakeLists). The folders are on the public include path.
#
# glimtra_tests(NAME LINKS lib...)
#   tests/*.cpp become NAME_tests; tests/integration/*.cpp become NAME_integration_tests, whose
#   tests carry the label "integration" (they need the session that scripts/with-session makes).
#   tests/support/*.cpp (helpers and child programs for tests) are linked into both.

# With GLIMTRA_PCH every library and test program parses the standard library and the common Qt
# headers once, from a precompiled header. A source that cannot have them first (glib headers
# after Qt's keywords) sets SKIP_PRECOMPILE_HEADERS. Off by default: on a parallel build the
# compilers spend on loading the 200 MB header about what they save on parsing.
option(GLIMTRA_PCH "Precompiled headers for libraries and tests" OFF)
# With GLIMTRA_UNITY (the default) the sources of each library and test program are compiled in
# batches, one translation unit per batch, so the Qt and standard headers are parsed once per
# batch instead of once per file; -DGLIMTRA_UNITY=OFF builds file by file. A source
# that cannot share its unit (file-local names that clash, macros it defines for itself) sets
# SKIP_UNITY_BUILD_INCLUSION.
option(GLIMTRA_UNITY "Compile each target's sources in batches" ON)
set(GLIMTRA_UNITY_BATCH 12 CACHE STRING "Sources per batch with GLIMTRA_UNITY")
# cmake/UnitySkip.txt lists those sources, one path from the top of the tree a line; sources that
# include X11 or GLib headers directly are always left out: their macros (None, Bool, signals) break
# the Qt headers of whatever follows them in a batch.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/UnitySkip.txt GLIMTRA_UNITY_SKIP REGEX "^[^#]")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/UnitySkip.txt)
function(glimtra_use_unity target)
  if(GLIMTRA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${GLIMTRA_UNITY_BATCH})
    set_property(GLOBAL APPEND PROPERTY GLIMTRA_UNITY_TARGETS ${target})
  endif()
endfunction()

# Called once at the end of the top-level CMakeLists, when every target has all its sources (some
# get more through target_sources after they were made).
function(glimtra_unity_exclusions)
  get_property(targets GLOBAL PROPERTY GLIMTRA_UNITY_TARGETS)
  foreach(target ${targets})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(srcs ${target} SOURCES)
    foreach(src ${srcs})
      if(NOT src MATCHES "\\.(cpp|c)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} generated)
      if(generated OR NOT EXISTS ${abs})
        continue()
      endif()
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
      set(skip OFF)
      if(rel IN_LIST GLIMTRA_UNITY_SKIP)
        set(skip ON)
      else()
        file(STRINGS ${abs} x11 REGEX "^#include <(X11|GL|EGL|glib|gio|libsecret|libudev)[/.]" LIMIT_COUNT 1)
        if(x11)
          set(skip ON)
        endif()
      endif()
      if(skip)
        set_source_files_properties(${abs} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

function(glimtra_use_pch target header)
  if(GLIMTRA_PCH)
    target_precompile_headers(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/${header}>")
  endif()
endfunction()

# Test programs spend their time in the libraries they test, which keep the build type's
# optimisation; the tests' own sources are built at -O1, which takes the compiler about a quarter
# less time on them.
function(glimtra_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

function(glimtra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;LINKS;PKG_MODULES" ${ARGN})
  set(srcs)
  set(incs)
  foreach(d ${ARG_SOURCE_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.h)
    list(APPEND srcs ${found})
    list(APPEND incs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
    # Every subfolder is an include root too, so headers are included by their own name.
    file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.h)
    foreach(h ${hdrs})
      get_filename_component(hd ${h} DIRECTORY)
      list(APPEND incs ${hd})
    endforeach()
  endforeach()
  # tests/ folders beside the sources are never part of the library.
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER incs EXCLUDE REGEX "/tests(/|$)")
  list(REMOVE_DUPLICATES incs)
  add_library(${name} SHARED ${srcs})
  # Every such library ships with the product (GlimtraInstall.cmake).
  set_property(GLOBAL APPEND PROPERTY GLIMTRA_LIBRARY_TARGETS ${name})
  target_include_directories(${name} PUBLIC ${incs})
  # A platform area that is not in this tree (yet) is left out, so a partial checkout still builds.
  set(links)
  foreach(l ${ARG_LINKS})
    if(l MATCHES "^platform_" AND NOT TARGET ${l})
      message(STATUS "${name}: ${l} is not part of this tree; not linked")
    else()
      list(APPEND links ${l})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${links})
  glimtra_use_pch(${name} Common.h)
  glimtra_use_unity(${name})
  foreach(m ${ARG_PKG_MODULES})
    string(MAKE_C_IDENTIFIER ${m} mid)
    pkg_check_modules(PKG_${mid} REQUIRED IMPORTED_TARGET ${m})
    target_link_libraries(${name} PUBLIC PkgConfig::PKG_${mid})
  endforeach()
endfunction()

function(glimtra_tests name)
  if(NOT GLIMTRA_TESTS)
    return()
  endif()
  # SHARED_SUPPORT: other tests folders whose support/*.cpp are built in too (their folder is an
  # include root), so that test helpers exist once.
  cmake_parse_arguments(ARG "" "" "LINKS;SHARED_SUPPORT" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(support_roots ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  foreach(dir ${ARG_SHARED_SUPPORT})
    file(GLOB shared CONFIGURE_DEPENDS ${dir}/support/*.cpp)
    list(APPEND support ${shared})
    list(APPEND support_roots ${dir})
  endforeach()
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  file(GLOB integ CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*.cpp)
  if(unit)
    add_executable(${name}_tests ${unit} ${support})
    target_link_libraries(${name}_tests PRIVATE ${ARG_LINKS} glimtra_testmain GTest::gtest GTest::gmock)
    target_include_directories(${name}_tests PRIVATE ${support_roots})
    target_compile_definitions(${name}_tests PRIVATE GLIMTRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    glimtra_use_pch(${name}_tests Tests.h)
    glimtra_use_unity(${name}_tests)
    glimtra_test_optimisation(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  if(integ)
    add_executable(${name}_integration_tests ${integ} ${support})
    target_link_libraries(${name}_integration_tests PRIVATE ${ARG_LINKS} glimtra_testmain GTest::gtest GTest::gmock)
    target_include_directories(${name}_integration_tests PRIVATE ${support_roots})
    target_compile_definitions(${name}_integration_tests PRIVATE GLIMTRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    glimtra_use_pch(${name}_integration_tests Tests.h)
    glimtra_use_unity(${name}_integration_tests)
    glimtra_test_optimisation(${name}_integration_tests)
    gtest_discover_tests(${name}_integration_tests DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS integration TIMEOUT 600)
  endif()
endfunction()
