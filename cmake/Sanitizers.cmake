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
