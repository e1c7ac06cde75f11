add_compile_options(-Wall -Wextra)
if(KUVO_WERROR)
  add_compile_options(-Werror)
endif()
