# velk_add_source_dirs(DIRS dir... [UPCOMING dir...])
# Adds each source folder in the given order. A folder without its CMakeLists.txt stops
# the configuration, so a mistyped or lost folder is never skipped in silence; only the
# folders named UPCOMING (still being written) may be missing.
function(velk_add_source_dirs)
  cmake_parse_arguments(S "" "" "DIRS;UPCOMING" ${ARGN})
  foreach(dir IN LISTS S_DIRS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    elseif(dir IN_LIST S_UPCOMING)
      message(STATUS "Source folder ${dir} does not exist yet: not built")
    else()
      message(FATAL_ERROR "Source folder ${dir} has no CMakeLists.txt")
    endif()
  endforeach()
endfunction()
