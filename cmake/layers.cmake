# The library's folders as targets, in layer order:
#
#   core <- platform <- geometry <- engine <- filters <- io <- script
#        <- assembly <- tools <- host
#
# Each folder under src/kvfilters is a target (kvfilters_<folder>) with the
# sources its CMakeLists.txt names. A folder sees only the headers of the
# layers it names in SEES: they are linked one by one into a folder of its
# own in the build tree (layer-views/<folder>/kvfilters/...), which is the only
# library include path its sources get, so that including a header of a layer
# above fails to build. Public headers live in include/kvfilters/, private ones
# beside their sources; both are seen under "kvfilters/<layer>/<file>.h".
#
# The layers of the core archive are object libraries joined into one static
# library `kvfilters` (KVFilters::kvfilters), which is what programs, plug-ins
# and the installed package link. A folder with its own libraries to link
# (point finding with OpenCV, the lens database, the fitter's solver) is a
# static library of its own over it (OWN), so that the core archive, the
# plug-in module and the GIMP plug-in do not link them.

set(KV_LAYER_ORDER core platform geometry engine filters io script assembly tools host)
# Headers directly in include/kvfilters/ and the layer they belong to.
set(KV_FLAT_HEADERS_core expected.h image.h version.h)
set(KV_FLAT_HEADERS_tools tools.h image_file.h)
set(KV_VIEWS_DIR ${PROJECT_BINARY_DIR}/layer-views)
set(KV_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(KV_CORE_LAYERS "" CACHE INTERNAL "")

# The layers below `name` in KV_LAYER_ORDER.
function(kv_layers_below name out)
  list(FIND KV_LAYER_ORDER ${name} at)
  if(at LESS 0)
    message(FATAL_ERROR "${name} is not a layer")
  endif()
  set(below)
  if(at GREATER 0)
    math(EXPR last "${at} - 1")
    foreach(i RANGE 0 ${last})
      list(GET KV_LAYER_ORDER ${i} layer)
      list(APPEND below ${layer})
    endforeach()
  endif()
  set(${out} ${below} PARENT_SCOPE)
endfunction()

# Links the headers of the layers in `seen` (and the flat headers of those
# layers) into a view folder of `name`.
function(kv_make_view name seen)
  set(view ${KV_VIEWS_DIR}/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/kvfilters)
  foreach(layer ${seen})
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/kvfilters/${layer}/*.h
      ${PROJECT_SOURCE_DIR}/include/kvfilters/${layer}/*.h)
    if(headers)
      file(MAKE_DIRECTORY ${view}/kvfilters/${layer})
    endif()
    foreach(header ${headers})
      get_filename_component(file ${header} NAME)
      file(CREATE_LINK ${header} ${view}/kvfilters/${layer}/${file} SYMBOLIC)
    endforeach()
    foreach(file ${KV_FLAT_HEADERS_${layer}})
      if(EXISTS ${PROJECT_SOURCE_DIR}/include/kvfilters/${file})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/include/kvfilters/${file}
          ${view}/kvfilters/${file} SYMBOLIC)
      elseif(EXISTS ${KV_GENERATED_DIR}/kvfilters/${file})
        file(CREATE_LINK ${KV_GENERATED_DIR}/kvfilters/${file} ${view}/kvfilters/${file} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
endfunction()

# kv_layer(NAME [OWN] [SEES layer...] SOURCES file... [LIBS target...]
#          [BEYOND layer/header.h...])
#   A layer of the core archive sees itself and every layer below it; an OWN
#   library sees the layers named in SEES (and itself). LIBS are the outside
#   libraries the folder's code calls. BEYOND names single headers of a layer
#   above that the folder still includes: each is a debt, listed where it is
#   taken.
function(kv_layer name)
  cmake_parse_arguments(ARG "OWN" "" "SEES;SOURCES;LIBS;BEYOND" ${ARGN})
  set(sources)
  foreach(source ${ARG_SOURCES})
    if(IS_ABSOLUTE ${source})
      list(APPEND sources ${source})
    else()
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
  endforeach()
  set(target kvfilters_${name})
  if(ARG_OWN)
    set(seen ${ARG_SEES} ${name})
    add_library(${target} STATIC ${sources})
    # The core archive, without its include paths: the view gives those.
    target_link_libraries(${target} PUBLIC $<LINK_ONLY:kvfilters> ${ARG_LIBS})
  else()
    kv_layers_below(${name} below)
    set(seen ${below} ${name})
    add_library(${target} OBJECT ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    set(KV_CORE_LAYERS ${KV_CORE_LAYERS} ${name} CACHE INTERNAL "")
    set_property(GLOBAL APPEND PROPERTY KV_CORE_LINK_LIBRARIES ${ARG_LIBS})
  endif()
  kv_make_view(${name} "${seen}")
  foreach(header ${ARG_BEYOND})
    get_filename_component(dir ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${KV_VIEWS_DIR}/${name}/kvfilters/${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/kvfilters/${header}
      ${KV_VIEWS_DIR}/${name}/kvfilters/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${KV_VIEWS_DIR}/${name})
  target_compile_options(${target} PRIVATE ${KV_WARNINGS} ${KV_LAYER_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
