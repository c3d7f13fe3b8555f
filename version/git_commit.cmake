# Run at every build (cmake -P): writes the version header, touching it only
# when the commit changed, so that an unchanged tree rebuilds nothing.
#   SOURCE_DIR, OUTPUT, PAYSVC_VERSION, and PAYSVC_GIT_COMMIT when given at configure time
if(NOT PAYSVC_GIT_COMMIT)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE PAYSVC_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT PAYSVC_GIT_COMMIT)
    set(PAYSVC_GIT_COMMIT unknown)
  endif()
endif()
configure_file("${SOURCE_DIR}/version/version_info.hpp.in" "${OUTPUT}" @ONLY)
