# What `cmake --install` puts in place, and the packages `cpack` makes of it.
#
# Linux: the component `program` (the default) is bin/firmcaster, its man page firmcaster(1)
# and the README; the component `simulator` (only on request:
# cmake --install BUILD --component simulator) is the virtual unit bin/tolvenor-sim and the
# stand-in boot tool libexec/firmcaster/bin/Loadsmith
# (found with TOLVENORPATH=PREFIX/libexec/firmcaster). cpack makes a Debian package of the program.
#
# Windows: Firmcaster.exe and the README in one folder; cpack makes a .zip of it.

# The release the program shows in its banner line; the package carries the same version
# (the install test compares the two).
set(FIRMCASTER_RELEASE 6.11r04)

if(WIN32)
  install(TARGETS firmcaster_exe RUNTIME DESTINATION . COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT program)
else()
  include(GNUInstallDirs)
  install(TARGETS firmcaster_exe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/firmcaster.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/firmcaster COMPONENT program)
  # The stand-in boot tool is not put on PATH: it answers to the name of the real boot tool.
  install(TARGETS tolvenor-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT simulator EXCLUDE_FROM_ALL)
  install(TARGETS loadsmith-standin RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/firmcaster/bin
    COMPONENT simulator EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME firmcaster)
set(CPACK_PACKAGE_VERSION ${FIRMCASTER_RELEASE})
set(CPACK_PACKAGE_VENDOR "Tolvenor")
set(CPACK_PACKAGE_CONTACT "Firmcaster developers <firmcaster@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Updates the software in Tolvenor weighing units over a serial line")
set(CPACK_COMPONENTS_ALL program)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME Firmcaster-${FIRMCASTER_RELEASE}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The program links the C and C++ runtimes only.
  find_program(FIRMCASTER_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(FIRMCASTER_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
endif()
include(CPack)
