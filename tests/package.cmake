# The Debian package of the appliance build (see tests/CMakeLists.txt): built
# as `make package` builds it, in a folder of this build, and checked from
# the outside; then installed and used on Debian 12 under a real systemd
# (root only; it says why it skips otherwise). The package is built without
# sanitizers, so the sanitizer build leaves both to the normal one.
if(NOT ORBA_SANITIZE)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ORBA_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  add_test(NAME PackageTest.BuildsInstallsAndRuns
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_package.sh
                   ${CMAKE_BINARY_DIR}/package-test ${PROJECT_VERSION} 2)
  # Started first: it is the longest, and the others run beside it.
  set_tests_properties(PackageTest.BuildsInstallsAndRuns PROPERTIES
                       TIMEOUT 1200 COST 1000 FIXTURES_SETUP orba_package)
  add_test(NAME SystemTest.PackageUnderSystemd
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/system_test.sh
                   ${CMAKE_BINARY_DIR}/package-test/build/orba-rsync_${PROJECT_VERSION}_${ORBA_DEB_ARCH}.deb
                   ${CMAKE_BINARY_DIR}/system-test)
  # The Debian root is made once (about 270 MB, a minute or two) and cached
  # in /var/cache/orba-test-root; a run once it is there takes seconds.
  set_tests_properties(SystemTest.PackageUnderSystemd PROPERTIES
                       TIMEOUT 900 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED orba_package
                       RESOURCE_LOCK orba_system_test)
endif()
