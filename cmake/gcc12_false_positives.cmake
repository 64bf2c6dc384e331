# GCC 12 at -O2 and above reports false positives in a few of our files: std::string and
# std::vector copies inside libstdc++ seen as out of bounds or overlapping, and coroutine frames
# seen as freed by a mismatched operator delete (all fixed in GCC 13). The warnings are switched
# off for those files only; everywhere else they stay on. Included after every target exists.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

set(VZ_GCC12_FALSE_POSITIVES
  -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
  -Wno-mismatched-new-delete)

# vz_gcc12_quiet(TARGET files...): the files, relative to the project, of that target.
function(vz_gcc12_quiet target)
  list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/")
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "${VZ_GCC12_FALSE_POSITIVES}")
endfunction()

vz_gcc12_quiet(vz_agent
  agent/src/agent/commands.cpp
  agent/src/agent/link.cpp
  agent/src/network/signaling.cpp
  agent/src/network/url.cpp)
