# Installing and packaging, for both builds (included from the top level).
#
#   bin/                       orba-host, orba-sandbox
#   lib/orba/                  the appliance's libraries, orba-rsyncd
#   lib/orba/webapi/           the web API module ORBA.Core.FileServ.Rsync.so
#   /lib/systemd/system/       orba-host.service (appliance build)
#   share/man/man8/            the programs' man pages (packaging/man/)
#   share/orba/web/            the management page's files, where the tree has them
#
# Every installed program and library finds the libraries it needs relative
# to itself, so an unpacked package runs wherever it is unpacked. The
# appliance build (installed under /usr) is what `make package` packages;
# an installed sandbox build still starts the rsync listener of its build
# tree (the service manager's compiled-in path). debian/ builds the package
# from this install (tools/build-package.sh, `make package`).

set_target_properties(orba-host orba-sandbox PROPERTIES INSTALL_RPATH "$ORIGIN/../${ORBA_INSTALL_LIBDIR}")
set_target_properties(orba_klibc orba_webapi orba_users orba_services orba_shares
                      PROPERTIES INSTALL_RPATH "$ORIGIN")
# The listener carries the appliance's code in itself and needs no search
# path (appliance/rsyncd/CMakeLists.txt).
set_target_properties(orba_rsync_module PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS orba-host orba-sandbox RUNTIME DESTINATION bin)
install(TARGETS orba-rsyncd RUNTIME DESTINATION ${ORBA_INSTALL_LIBDIR})
install(TARGETS orba_klibc orba_webapi orba_users orba_services orba_shares
        LIBRARY DESTINATION ${ORBA_INSTALL_LIBDIR})
install(TARGETS orba_rsync_module LIBRARY DESTINATION ${ORBA_INSTALL_MODULEDIR})

# The management page, once the tree has one.
if(EXISTS ${CMAKE_SOURCE_DIR}/web)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION share/orba/web
          PATTERN "node_modules" EXCLUDE PATTERN "*.test.*" EXCLUDE)
endif()

# The host's service unit, for the appliance build (a sandbox build's host
# works in the tree its --root names, which no unit can know).
if(ORBA_APPLIANCE_BUILD)
  set(ORBA_HOST_PROGRAM ${CMAKE_INSTALL_PREFIX}/bin/orba-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/orba-host.service.in
                 ${CMAKE_BINARY_DIR}/packaging/orba-host.service @ONLY)
  # Where Debian 12's debhelper finds units to enable and start.
  set(ORBA_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the service unit goes")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/orba-host.service DESTINATION ${ORBA_SYSTEMD_UNIT_DIR})
endif()

# The programs' man pages (packaging/man/*.8.in), with the version and the
# date of the last change, compressed as Debian ships them.
find_program(GZIP gzip REQUIRED)
# (SOURCE_DATE_EPOCH, which dpkg-buildpackage sets from the changelog, is
# the date of a package build.)
string(TIMESTAMP ORBA_MAN_DATE "%B %Y" UTC)
set(pages)
foreach(program orba-host orba-sandbox orba-rsyncd)
  set(page ${CMAKE_BINARY_DIR}/packaging/${program}.8)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${program}.8.in ${page} @ONLY)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${GZIP} -9nkf ${page}
    DEPENDS ${page} ${CMAKE_CURRENT_LIST_DIR}/man/${program}.8.in
    COMMENT "Man page of ${program}"
    VERBATIM)
  list(APPEND pages ${page}.gz)
endforeach()
add_custom_target(orba_man_pages ALL DEPENDS ${pages})
install(FILES ${pages} DESTINATION share/man/man8)
