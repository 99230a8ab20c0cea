# The management page (see tests/CMakeLists.txt): the host's page files and
# own calls as a unit test, and the browser tests: Debian's Chromium driven by
# Playwright against a real host in a fresh tree, one CTest test per file of
# tests/browser/ (run with node's test runner). Screenshots of every view land
# in <build>/browser-screenshots/.
orba_add_test(test_host_static SOURCES unit/test_host_static.cpp LIBS orba_host_core)

find_program(ORBA_NODE node)
set(ORBA_BROWSER_TESTS static signin accounts backup versions chronar large views service
    settings activity netbackup)
foreach(name ${ORBA_BROWSER_TESTS})
  add_test(NAME browser_${name}
           COMMAND ${ORBA_NODE} --test
                   ${CMAKE_CURRENT_SOURCE_DIR}/browser/${name}.test.mjs)
  set_tests_properties(browser_${name} PROPERTIES
    TIMEOUT 600
    # A browser and a host each: keep a few of them at a time.
    PROCESSORS 2
    ENVIRONMENT "ORBA_HOST=$<TARGET_FILE:orba-host>;ORBA_MODULE=$<TARGET_FILE:orba_rsync_module>;ORBA_SANDBOX=$<TARGET_FILE:orba-sandbox>;ORBA_SCREENSHOTS=${CMAKE_BINARY_DIR}/browser-screenshots")
endforeach()
