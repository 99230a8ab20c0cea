# The Debian package of the appliance build (see tests/CMakeLists.txt): built
# as `make package` builds it, in a folder of this build, and checked from
# the outside. The package is built without sanitizers, so the sanitizer
# build leaves the check to the normal one.
if(NOT ORBA_SANITIZE)
  add_test(NAME PackageTest.BuildsInstallsAndRuns
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_package.sh
                   ${CMAKE_BINARY_DIR}/package-test ${PROJECT_VERSION} 2)
  # Started first: it is the longest, and the others run beside it.
  set_tests_properties(PackageTest.BuildsInstallsAndRuns PROPERTIES TIMEOUT 1200 COST 1000)
endif()
