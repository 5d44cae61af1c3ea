# The GUI tool: start-up, the main dialog with its tree and page host, and
# the logo page, as a library the tests use, and the qvltools program.
# Included by tool/shell/CMakeLists.txt when the GUI is built.
if(NOT TARGET qvl_device_picture)
  include(${CMAKE_CURRENT_LIST_DIR}/device_picture.cmake)
endif()

add_library(qvl_shell_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/QVLply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QvlPropSheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvltools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvltoolsDlg.cpp
)
target_include_directories(qvl_shell_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvl_shell_gui PUBLIC
  qvl_pages qvl_scan qvl_settings qvl_ui qvl_resources qvl_device_picture qvl_win32)

add_executable(qvltools ${CMAKE_CURRENT_LIST_DIR}/qvltools_main.cpp)
target_link_libraries(qvltools PRIVATE qvl_shell_gui)
# The pass-through library is loaded at run time, from beside the program.
add_dependencies(qvltools wnaspi32)
