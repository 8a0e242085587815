# libFuzzer build (clang only): everything, the library included, carries the
# fuzzer's coverage instrumentation and the address and undefined-behaviour
# sanitizers; the fuzz targets under fuzz/ link the fuzzer's main.
option(KESTRUNE_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
if(KESTRUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRUNE_FUZZ needs clang++ (use the fuzz preset)")
  endif()
  # clang 14 cannot emit the function-type check's prologue data next to the
  # fuzzer's coverage sections ("Cannot represent a difference across
  # sections"), so that one UBSan check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
