# Warnings in our own code. They are errors in the project's own builds (scripts/test,
# scripts/run and so CI set VZ_WERROR), not in a packager's build with another compiler or flags.
option(VZ_WERROR "Treat compiler warnings as errors" OFF)
add_library(vz_warnings INTERFACE)
target_compile_options(vz_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VZ_WERROR)
  target_compile_options(vz_warnings INTERFACE -Werror)
endif()

# Sanitizers: address and undefined for the whole build. Translation units that instantiate
# Beast link vz_no_ubsan as well: UBSan makes them take many minutes and gigabytes to compile.
add_library(vz_sanitize INTERFACE)
add_library(vz_no_ubsan INTERFACE)
if(VZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  target_compile_options(vz_no_ubsan INTERFACE -fno-sanitize=undefined)
  # Clang 14's function check cannot compile coroutines: a coroutine in a template or inline
  # function (every Asio awaitable) stops the assembler with "Cannot represent a difference across
  # sections". Only that one check is left out; the rest of UBSan stays on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# libFuzzer harnesses (tests/fuzz): clang only. Every target is built with the fuzzer's coverage
# instrumentation; only the harnesses link libFuzzer itself.
option(VZ_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)
if(VZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VZ_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
