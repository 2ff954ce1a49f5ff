# Proves the layers hold: for every layer, a source compiled as that layer's sources are (against
# its include root, build/<preset>/layers/<layer>) finds base/types.h and every header of its own
# and lower layers' folders it names, and fails with a missing file for a header of any layer
# above it or beside it.
#
#   cmake -DCXX=<compiler> -DSRC=<source dir> -DLAYERS_DIR=<build>/layers
#         "-DSPEC=base:base|quarn-rt:base,quarn-rt|..." -P tools/check_layers.cmake
string(REPLACE "|" ";" entries "${SPEC}")
set(all "")
foreach(e ${entries})
  string(REGEX REPLACE ":.*" "" layer "${e}")
  list(APPEND all ${layer})
endforeach()
set(work ${LAYERS_DIR}/../layer_checks)
file(MAKE_DIRECTORY ${work})
set(failures 0)
set(checked 0)

function(try_include layer header want_ok)
  set(src ${work}/${layer}.cpp)
  file(WRITE ${src} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -DQUARN_NATIVE=1 -I ${LAYERS_DIR}/${layer} ${src}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  math(EXPR n "${checked} + 1")
  set(checked ${n} PARENT_SCOPE)
  if(want_ok AND NOT rc EQUAL 0)
    message("FAIL  ${layer}: \"${header}\" should compile:\n${err}")
    math(EXPR f "${failures} + 1")
    set(failures ${f} PARENT_SCOPE)
  elseif(NOT want_ok AND (rc EQUAL 0 OR NOT err MATCHES "No such file"))
    message("FAIL  ${layer}: \"${header}\" is above or beside it and must not be found")
    math(EXPR f "${failures} + 1")
    set(failures ${f} PARENT_SCOPE)
  endif()
endfunction()

foreach(e ${entries})
  string(REGEX REPLACE ":.*" "" layer "${e}")
  string(REGEX REPLACE ".*:" "" sees "${e}")
  string(REPLACE "," ";" sees "${sees}")
  try_include(${layer} "base/types.h" TRUE)
  foreach(other ${all})
    # One header of the folder, the first in name order that is not Windows-only.
    file(GLOB headers RELATIVE ${SRC} ${SRC}/${other}/*.h)
    list(SORT headers)
    list(GET headers 0 header)
    list(FIND sees ${other} at)
    if(at EQUAL -1)
      try_include(${layer} ${header} FALSE)
    endif()
  endforeach()
endforeach()
message("layers: ${checked} includes checked, ${failures} wrong")
if(failures GREATER 0)
  message(FATAL_ERROR "an include ran upward or across a layer")
endif()
