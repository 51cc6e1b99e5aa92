# Installing and the Debian package.
#   cmake --install build/release --prefix PREFIX   anc and anc-room in PREFIX/bin, their
#                                                   man pages in PREFIX/share/man/man1, a
#                                                   short README and the copyright file in
#                                                   PREFIX/share/doc/anc
#   make package                                    build/release/anc_VERSION_ARCH.deb
# Everything installed is the component "anc", and the target anc-installable builds
# exactly that (make install builds it alone, not the tests). The man pages are made
# from each program's --help and --version by help2man, gzipped as Debian wants them
# (gzip -9n: no name, no time stamp); without help2man they are left out, saying so.
# The package's dependencies are computed from the binaries by dpkg-shlibdeps
# (libasound2 and libsndfile1 among them); gnuplot, which anc-room runs for its
# plots, is recommended. The Windows build packages itself (package-windows.cmake).
if(WIN32 OR CMAKE_CROSSCOMPILING OR NOT TARGET anc)
  return()
endif()

include(GNUInstallDirs)
set(ANC_PROGRAMS anc)
if(TARGET anc-room)
  list(APPEND ANC_PROGRAMS anc-room)
endif()
install(TARGETS ${ANC_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT anc)
# The installed README names only what is installed; the source tree's front page
# names scripts and build folders.
install(FILES ${CMAKE_SOURCE_DIR}/docs/README.installed.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.md COMPONENT anc)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/package-debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT anc)

set(ANC_MAN_NAME_anc "real-time active noise cancellation of a tone")
set(ANC_MAN_NAME_anc-room "the noise canceller in a virtual room, and the measurements around it")
find_program(ANC_HELP2MAN help2man)
find_program(ANC_GZIP gzip)
set(ANC_MAN_PAGES "")
if(ANC_HELP2MAN AND ANC_GZIP)
  set(man_dir ${CMAKE_BINARY_DIR}/man)
  foreach(program ${ANC_PROGRAMS})
    set(page ${man_dir}/${program}.1)
    set(include_args --include=${CMAKE_CURRENT_LIST_DIR}/package-debian/${program}.h2m)
    set(include_depends ${CMAKE_CURRENT_LIST_DIR}/package-debian/${program}.h2m)
    if(program STREQUAL "anc-room")
      # Each command's usage and options, from its own --help.
      set(include ${man_dir}/anc-room-commands.h2m)
      add_custom_command(
        OUTPUT ${include}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/doc-options --man ${include} $<TARGET_FILE:anc-room>
        DEPENDS anc-room ${CMAKE_SOURCE_DIR}/scripts/doc-options
        VERBATIM)
      list(APPEND include_args --include=${include})
      list(APPEND include_depends ${include})
    endif()
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND ${ANC_HELP2MAN} --no-info --section=1 "--name=${ANC_MAN_NAME_${program}}"
              ${include_args} --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${ANC_GZIP} -9nf ${page}
      DEPENDS ${program} ${include_depends}
      COMMENT "Making the man page of ${program}"
      VERBATIM)
    list(APPEND ANC_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(anc-man ALL DEPENDS ${ANC_MAN_PAGES})
  install(FILES ${ANC_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT anc)
else()
  message(STATUS "help2man or gzip not found: the man pages of anc and anc-room are left out "
                 "(scripts/install-deps installs help2man)")
endif()
add_custom_target(anc-installable)
add_dependencies(anc-installable ${ANC_PROGRAMS})
if(TARGET anc-man)
  add_dependencies(anc-installable anc-man)
endif()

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
