# The build of our extension modules, shared by the package (CMakeLists.txt)
# and the native layer's test module (tests/native/), so the layer is tested
# as it ships: same flags, same link, same version script.
#
# Options:
#   TARVIX_WERROR    warnings are errors (CI)
#   TARVIX_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer; the C++
#                    runtime is then linked dynamically (run with libasan
#                    preloaded, see .ci/run)
#   TARVIX_OPT_LEVEL the optimisation level of our targets (0, 1, 2, 3, s, g);
#                    empty: the build type's, except that a sanitizer build
#                    defaults to 1, as sanitizer builds usually are (a check
#                    build, not the one that ships; -O3 with the sanitizers
#                    takes several times as long to compile)
option(TARVIX_WERROR "Treat compiler warnings as errors" OFF)
option(TARVIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(TARVIX_OPT_LEVEL "" CACHE STRING "Optimisation level of the modules (empty: the build type's; 1 when sanitizing)")
option(TARVIX_UNITY "Compile each source folder as one translation unit" ON)

get_filename_component(TARVIX_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# ccache and precompiled headers: ccache must be told that the header's
# time macros and defines do not matter, or it gives up on every file. The
# launcher is the system's `env`, not ${CMAKE_COMMAND}: pip's isolated builds
# bring a cmake at a new path each time, and a changed compile command
# rebuilds everything.
find_program(CCACHE_PROGRAM ccache)
find_program(TARVIX_ENV_PROGRAM env)
if(CCACHE_PROGRAM AND TARVIX_ENV_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${TARVIX_ENV_PROGRAM};CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
endif()

# pybind11's headers at a path of this build tree. pip's isolated builds
# install pybind11 at a new temporary path every time; compiled against that
# path, every object's command line (and the precompiled header's
# dependencies) would change, and the persistent build tree would be rebuilt
# whole by each install. The copy is refreshed file by file, only where the
# content differs, so an unchanged pybind11 leaves every timestamp alone.
function(tarvix_stable_pybind11)
  if(TARGET tarvix_pybind11)
    return()
  endif()
  set(source "${pybind11_INCLUDE_DIR}")
  if(NOT source OR NOT EXISTS "${source}/pybind11/pybind11.h")
    get_target_property(source pybind11::headers INTERFACE_INCLUDE_DIRECTORIES)
    list(GET source 0 source)
  endif()
  set(copy "${CMAKE_BINARY_DIR}/pybind11-include")
  # Another pybind11 version: start from an empty folder, so that no header
  # of the old one lingers. The version is kept beside the copy, not in the
  # cache, which an isolated build may clear.
  set(stamp "${copy}/pybind11-version.txt")
  set(copied "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" copied)
  endif()
  if(NOT copied STREQUAL "${pybind11_VERSION}")
    file(REMOVE_RECURSE "${copy}")
  endif()
  file(GLOB_RECURSE headers RELATIVE "${source}" "${source}/pybind11/*")
  foreach(header ${headers})
    get_filename_component(folder "${copy}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${source}/${header}" "${copy}/${header}" ONLY_IF_DIFFERENT)
  endforeach()
  file(WRITE "${stamp}" "${pybind11_VERSION}")
  add_library(tarvix_pybind11 INTERFACE)
  target_include_directories(tarvix_pybind11 SYSTEM INTERFACE "${copy}")
endfunction()
if(NOT TARVIX_NO_PYTHON)
  tarvix_stable_pybind11()
endif()

# The optimisation level of our targets, when it is not the build type's.
function(tarvix_optimisation target)
  set(level "${TARVIX_OPT_LEVEL}")
  if(level STREQUAL "" AND TARVIX_SANITIZE)
    set(level 1)
  endif()
  if(NOT level STREQUAL "")
    target_compile_options(${target} PRIVATE "-O${level}")
  endif()
endfunction()

# Compile settings of every target of ours.
function(tarvix_compile_settings target)
  target_include_directories(${target} PRIVATE ${TARVIX_SOURCE_ROOT}/src)
  target_link_libraries(${target} PRIVATE tarvix_pybind11 Python::Module)
  # No path of the build machine in the binaries (__FILE__ in asserts and
  # error texts).
  target_compile_options(${target} PRIVATE -Wall -Wextra -fno-strict-aliasing
                         "-fmacro-prefix-map=${TARVIX_SOURCE_ROOT}/=")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The interpreter's headers come in through -isystem; without this GCC
    # resolves them to their canonical path and a debug interpreter's
    # pyconfig.h (Py_DEBUG, the reference-count ABI) can be missed.
    target_compile_options(${target} PRIVATE -fno-canonical-system-headers)
  endif()
  if(TARVIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  tarvix_optimisation(${target})
  if(TARVIX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                           -fno-omit-frame-pointer)
  endif()
endfunction()

# One translation unit per source folder (a unity build): each translation
# unit compiles pybind11's and the layer's inline code again, which costs
# more than most files' own code, so fewer, larger ones build in a fraction
# of the time. A folder is one subsystem; its files then share one scope, so
# the file-local helpers of a folder (anonymous namespace, `static`, macros)
# need names of their own. local_names.py checks that before the folder
# compiles and names both files of a clash: a new file must give its helpers
# names no other file of its folder uses (name them after the file's class
# or area). Plain C++ files without Python stay translation units of their
# own, as the codec tests and fuzz targets build them. TARVIX_UNITY=OFF
# compiles every file alone (quicker rebuilds of one file while working on
# it).
function(tarvix_unity target)
  if(NOT TARVIX_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(checked "")
  set(relative "")
  foreach(source ${ARGN})
    get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    get_filename_component(absolute "${source}" ABSOLUTE)
    file(RELATIVE_PATH path "${TARVIX_SOURCE_ROOT}/src" "${absolute}")
    get_filename_component(folder "${path}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" group)
    set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${group}")
    list(APPEND checked "${absolute}")
    list(APPEND relative "${path}")
  endforeach()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.local-names")
  add_custom_command(OUTPUT "${stamp}"
                     COMMAND "${Python_EXECUTABLE}" "${TARVIX_SOURCE_ROOT}/cmake/local_names.py" "${stamp}" ${relative}
                     WORKING_DIRECTORY "${TARVIX_SOURCE_ROOT}/src"
                     DEPENDS "${TARVIX_SOURCE_ROOT}/cmake/local_names.py" ${checked}
                     COMMENT "Checking the file-local names of ${target}'s folders" VERBATIM)
  add_custom_target(${target}_local_names DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_local_names)
endfunction()

# The native class layer, compiled once and linked into every module.
function(tarvix_add_pyclass)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${TARVIX_SOURCE_ROOT}/src/pyclass/*.cpp)
  add_library(tarvix_pyclass OBJECT ${sources})
  tarvix_compile_settings(tarvix_pyclass)
  tarvix_unity(tarvix_pyclass ${sources})
  # pybind11 and the layer's header are most of what every file parses:
  # precompiled once here, reused by every module (same flags).
  target_precompile_headers(tarvix_pyclass PRIVATE "${TARVIX_SOURCE_ROOT}/src/pyclass/pyclass.hpp")
endfunction()

# One extension module: its own sources plus the native class layer, linked
# against nothing but libc (the interpreter's symbols resolve at load time).
function(tarvix_add_module name)
  python_add_library(${name} MODULE WITH_SOABI ${ARGN} $<TARGET_OBJECTS:tarvix_pyclass>)
  tarvix_compile_settings(${name})
  target_precompile_headers(${name} REUSE_FROM tarvix_pyclass)
  # Plain C++ files (codecs, tables) need no Python and would only pay for
  # loading the header.
  foreach(source ${ARGN})
    file(READ "${source}" text)
    if(NOT text MATCHES "py::|PyObject|Call&|ClassSpec")
      set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  tarvix_unity(${name} ${ARGN})
  if(TARVIX_SANITIZE)
    target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  else()
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  # Every frame of ours unwinds through the layer's wrapper of the C++
  # runtime's personality routine, which stops a thread that the interpreter
  # ends at exit before any of our cleanups runs (src/pyclass/thread_end.cpp).
  target_link_options(${name} PRIVATE -Wl,--wrap=__gxx_personality_v0)
  # The interpreter looks up PyInit_<name> and nothing else. Keeping every
  # other symbol local (the statically linked C++ runtime and the template
  # instances its headers mark visible) means two of our modules, or another
  # C++ extension, never bind to each other's copies.
  # Written only when it changes: a new timestamp would relink the module.
  set(exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
  file(WRITE "${exports}.new" "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  file(COPY_FILE "${exports}.new" "${exports}" ONLY_IF_DIFFERENT)
  target_link_options(${name} PRIVATE "-Wl,--version-script=${exports}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${exports}")
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
endfunction()
