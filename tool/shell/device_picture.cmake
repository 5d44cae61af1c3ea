# DrawTransparentBitmap and DrawDevicePicture, for the pages and the logo
# page. Included by tool/shell, and by the tests when tool/shell has not
# been added.
if(TARGET qvl_device_picture OR NOT QVL_BUILD_GUI)
  return()
endif()
add_library(qvl_device_picture STATIC ${CMAKE_CURRENT_LIST_DIR}/DevicePicture.cpp)
target_include_directories(qvl_device_picture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvl_device_picture PUBLIC qvl_ui)
