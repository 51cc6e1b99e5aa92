# Installing and the Debian package.
#   cmake --install build/release --prefix PREFIX   anc and anc-room in PREFIX/bin,
#                                                   the README in PREFIX/share/doc/anc
#   make package                                    build/release/anc_VERSION_ARCH.deb
# The package's dependencies are computed from the binaries by dpkg-shlibdeps
# (libasound2 and libsndfile1 among them); gnuplot, which anc-room runs for its
# plots, is recommended. The Windows build packages itself (package-windows.cmake).
if(WIN32 OR CMAKE_CROSSCOMPILING OR NOT TARGET anc)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS anc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET anc-room)
  install(TARGETS anc-room RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME anc)
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.0.0)
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Real-time active noise cancellation demonstrator")
set(CPACK_PACKAGE_DESCRIPTION
    "A console program that plays a tone on the left channel and cancels it with\n"
    "the anti-noise of a 128-tap adaptive LMS filter on the right, adapting from\n"
    "a microphone and steered by single keys (anc), and a virtual room that runs\n"
    "the same program without sound hardware (anc-room).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "anc developers <anc@example.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnuplot)
include(CPack)
