if(KUVO_SANITIZE AND KUVO_TSAN)
  message(FATAL_ERROR "KUVO_SANITIZE and KUVO_TSAN cannot be combined")
endif()
if(KUVO_SANITIZE)
  # -O1 keeps the instrumented tests quick without the optimiser's false
  # maybe-uninitialized reports inside libstdc++'s <regex> at -O2.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(KUVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
