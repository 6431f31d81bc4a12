# OpenCV's stitching classes (core, imgproc, stitching), for the programs that
# compare the blender with them: the blend tests and the benchmarks. Through
# OpenCV's own package where it is installed, else its headers and libraries
# where Debian's component packages put them. Defines the interface target
# kv_opencv_stitching when they are found.
if(NOT TARGET kv_opencv_stitching)
  find_package(OpenCV QUIET COMPONENTS core imgproc stitching)
  if(OpenCV_FOUND)
    add_library(kv_opencv_stitching INTERFACE)
    target_link_libraries(kv_opencv_stitching INTERFACE ${OpenCV_LIBS})
    target_include_directories(kv_opencv_stitching SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
  else()
    find_path(KV_OPENCV_INCLUDE_DIR opencv2/stitching/detail/blenders.hpp PATH_SUFFIXES opencv4)
    find_library(KV_OPENCV_CORE opencv_core)
    find_library(KV_OPENCV_IMGPROC opencv_imgproc)
    find_library(KV_OPENCV_STITCHING opencv_stitching)
    if(KV_OPENCV_INCLUDE_DIR AND KV_OPENCV_CORE AND KV_OPENCV_IMGPROC AND KV_OPENCV_STITCHING)
      add_library(kv_opencv_stitching INTERFACE)
      target_link_libraries(kv_opencv_stitching INTERFACE ${KV_OPENCV_STITCHING}
        ${KV_OPENCV_IMGPROC} ${KV_OPENCV_CORE})
      target_include_directories(kv_opencv_stitching SYSTEM INTERFACE ${KV_OPENCV_INCLUDE_DIR})
    endif()
  endif()
  if(NOT TARGET kv_opencv_stitching)
    message(STATUS "OpenCV's stitching classes not found: the blender is not compared with them")
  endif()
endif()
