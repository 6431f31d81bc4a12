# The build's layers hold: a source of a layer compiles with a header of a
# layer below it and fails with one above, through the same include path its
# layer's sources get; and every public header includes public headers only.
#   -DCXX=... -DVIEWS=<build>/layer-views -DINCLUDE=<source>/include
#   -DGENERATED=<build>/generated -DWORK=<scratch folder>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(probe layer header expect)
  set(source ${WORK}/${layer}_probe.cpp)
  file(WRITE ${source} "#include \"${header}\"\nint main() { return 0; }\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${VIEWS}/${layer} ${source}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(expect STREQUAL "builds" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${layer} cannot include ${header}, a layer below it")
  elseif(expect STREQUAL "refused" AND rc EQUAL 0)
    message(FATAL_ERROR "${layer} includes ${header}, a layer above it, and builds")
  endif()
endfunction()

# clang-format-like table: layer, header, outcome.
probe(engine   kvfilters/geometry/stack_builders.h builds)
probe(engine   kvfilters/host/plugin_glue.h        refused)
probe(engine   kvfilters/filters/correct.h         refused)
probe(geometry kvfilters/engine/resample.h         refused)
probe(io       kvfilters/assembly/adjust.h         refused)
probe(assembly kvfilters/io/image_io.h             builds)
probe(assembly kvfilters/tools/tool_call.h         refused)
probe(core     kvfilters/image.h                   builds)
probe(core     kvfilters/tools.h                   refused)
probe(tiles    kvfilters/host/prefs_store.h        refused)
probe(fit      kvfilters/script/point_measures.h   builds)

# Public headers name public headers only (and the generated version header).
file(GLOB_RECURSE public RELATIVE ${INCLUDE} ${INCLUDE}/kvfilters/*.h)
foreach(header ${public})
  file(STRINGS ${INCLUDE}/${header} lines REGEX "^#include \"kvfilters/")
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" named "${line}")
    if(NOT EXISTS ${INCLUDE}/${named} AND NOT EXISTS ${GENERATED}/${named})
      message(FATAL_ERROR "public ${header} includes ${named}, which is private")
    endif()
  endforeach()
endforeach()
