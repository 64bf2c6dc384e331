# Warnings are errors everywhere in our own code.
add_library(vz_warnings INTERFACE)
target_compile_options(vz_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
# GCC 12 at -O2 reports std::string copies inside libstdc++ as out of bounds, and coroutine
# frames as freed by a mismatched operator delete: false positives, fixed in GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vz_warnings INTERFACE
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
    -Wno-mismatched-new-delete)
endif()

# Sanitizers: address and undefined for the whole build. Translation units that instantiate
# Beast link vz_no_ubsan as well: UBSan makes them take many minutes and gigabytes to compile.
add_library(vz_sanitize INTERFACE)
add_library(vz_no_ubsan INTERFACE)
if(VZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  target_compile_options(vz_no_ubsan INTERFACE -fno-sanitize=undefined)
endif()
