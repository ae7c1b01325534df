# The checking builds beside the ordinary one. Sanitizers exclude one another, so each has a
# build directory of its own (see the Makefile):
#   TRELK_FUZZ  clang only: every library instrumented for libFuzzer, with AddressSanitizer
#               and UndefinedBehaviorSanitizer; the fuzz targets of tests/fuzz are built.
#   TRELK_TSAN  ThreadSanitizer over the whole tree, for the threaded and end-to-end tests.
option(TRELK_FUZZ "Build the libFuzzer targets of tests/fuzz (needs clang)" OFF)
option(TRELK_TSAN "Build with ThreadSanitizer" OFF)

if(TRELK_FUZZ AND TRELK_TSAN)
  message(FATAL_ERROR "TRELK_FUZZ and TRELK_TSAN need builds of their own")
endif()
if((TRELK_FUZZ OR TRELK_TSAN) AND TRELK_SANITIZE)
  message(FATAL_ERROR "TRELK_SANITIZE cannot be combined with TRELK_FUZZ or TRELK_TSAN")
endif()

if(TRELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TRELK_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  # The libraries get the coverage hooks; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TRELK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
