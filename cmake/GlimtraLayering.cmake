# The libraries build on one another and the application builds on them; no library builds on the
# application. The test library_layering fails when a library outside application/ (with what it
# links) has a folder of the application on its include path.
if(NOT GLIMTRA_TESTS)
  return()
endif()
get_property(glimtra_layering_libraries GLOBAL PROPERTY GLIMTRA_LIBRARY_TARGETS)
set(glimtra_layering_lines "")
foreach(lib ${glimtra_layering_libraries})
  get_target_property(dir ${lib} SOURCE_DIR)
  if(dir MATCHES "^${CMAKE_SOURCE_DIR}/application(/|$)")
    continue()
  endif()
  string(APPEND glimtra_layering_lines "${lib}|$<JOIN:$<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>,|>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/library-include-paths.txt CONTENT "${glimtra_layering_lines}")
add_test(NAME library_layering
  COMMAND ${CMAKE_COMMAND} -DPATHS=${CMAKE_BINARY_DIR}/library-include-paths.txt
          -DAPPLICATION_DIR=${CMAKE_SOURCE_DIR}/application -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayering.cmake)
set_tests_properties(library_layering PROPERTIES LABELS unit)
