if(PAYSVC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Fuzz builds: every object is instrumented for libFuzzer's coverage; only
# the fuzz targets link its driver.
if(PAYSVC_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
