# The Windows download: `make package-windows` (CPack, ZIP) gives
# build/windows/anc-windows-x86.zip with one folder holding anc.exe and
# anc-room.exe (its probe and predict; both stripped) and README.txt (CRLF
# line ends, for Notepad). Only the cross build packages
# this; elsewhere the file does nothing.
if(NOT WIN32 OR NOT TARGET anc)
  return()
endif()

install(TARGETS anc RUNTIME DESTINATION . COMPONENT program)
if(TARGET anc-room)
  install(TARGETS anc-room RUNTIME DESTINATION . COMPONENT program)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package-windows/README.txt
               ${CMAKE_BINARY_DIR}/package-windows/README.txt NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package-windows/README.txt DESTINATION . COMPONENT program)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME anc)
set(CPACK_PACKAGE_FILE_NAME anc-windows-x86)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Real-time active noise cancellation demonstrator")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
