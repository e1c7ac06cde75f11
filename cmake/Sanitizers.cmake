if(KUVO_SANITIZE AND KUVO_TSAN)
  message(FATAL_ERROR "KUVO_SANITIZE and KUVO_TSAN cannot be combined")
endif()
if(KUVO_SANITIZE)
  # -O1 keeps the instrumented tests quick. The instrumentation makes GCC's
  # maybe-uninitialized analysis report false positives inside libstdc++'s
  # <regex>; the normal build keeps that warning.
  add_compile_options(-O1 $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized> -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(KUVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# KUVO_FUZZ (clang): the protocol's receive path becomes a libFuzzer target.
# The libraries it exercises are compiled with the fuzzer's coverage
# instrumentation (kuvo_fuzz_coverage), so libFuzzer sees the code under test
# and not only the harness; the harness itself links -fsanitize=fuzzer.
option(KUVO_FUZZ "Build the protocol receive path as a libFuzzer target (clang)" OFF)
if(KUVO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KUVO_FUZZ needs clang (-fsanitize=fuzzer)")
endif()
function(kuvo_fuzz_coverage target)
  if(KUVO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
