# The Linux SG_IO transport, linked into libwnaspi32.so by this folder's
# CMakeLists (include(sg_backend.cmake)).
add_library(qvl_aspi_sg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sg_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sense_conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysfs_scan.cpp
)
target_link_libraries(qvl_aspi_sg PUBLIC qvl_win32)
