# Warnings are errors on our own targets only; dependencies come in as SYSTEM includes.
function(paysvc_warnings target)
  # Optimised, GCC 12 reports maybe-uninitialized falsely through
  # std::optional and std::function, and restrict falsely in std::string
  # concatenation (GCC bug 105329); unoptimised builds keep both warnings.
  # Clang knows neither flag.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized -Wno-restrict>)
endfunction()

# paysvc_package(NAME <lib> SOURCES ... [DEPS ...])
# Declares one package library and adds it to the aggregate target paysvc_all.
function(paysvc_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SOURCES})
  paysvc_warnings(${P_NAME})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  if(NOT TARGET paysvc_all)
    add_library(paysvc_all INTERFACE)
  endif()
  target_link_libraries(paysvc_all INTERFACE ${P_NAME})
endfunction()
