# Read by cpack for each generator, before it runs (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  list(PREPEND CMAKE_MODULE_PATH "${CPACK_GLIMTRA_MODULE_DIR}")
endif()
