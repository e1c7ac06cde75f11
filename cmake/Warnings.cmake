add_compile_options(-Wall -Wextra)
# GCC 12 reports false -Wrestrict overlaps inside libstdc++ for `"text" + std::string`
# once optimising (fixed in GCC 13).
add_compile_options($<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(KUVO_WERROR)
  add_compile_options(-Werror)
endif()
