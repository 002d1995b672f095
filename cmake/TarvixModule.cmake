# One extension module: its own sources plus the native class layer, linked
# against nothing but libc (the interpreter's symbols resolve at load time).
function(tarvix_add_module name)
  python_add_library(${name} MODULE WITH_SOABI ${ARGN} ${PYCLASS_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE pybind11::headers)
  target_compile_options(${name} PRIVATE -Wall -Wextra -fno-strict-aliasing)
  if(TARVIX_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  # The interpreter looks up PyInit_<name> and nothing else. Keeping every
  # other symbol local (the statically linked C++ runtime and the template
  # instances its headers mark visible) means two of our modules, or another
  # C++ extension, never bind to each other's copies.
  set(exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
  file(WRITE "${exports}" "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE "-Wl,--version-script=${exports}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${exports}")
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
endfunction()
