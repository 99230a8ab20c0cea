# Test programs of this area (see tests/CMakeLists.txt): the programs' log
# sink, and the lines of the module and the platform as the host's operator
# sees them.
orba_add_test(test_orba_log SOURCES unit/test_orba_log.cpp LIBS orba_log)
orba_add_test(test_host_log SOURCES e2e/test_host_log.cpp LIBS orba_test_host)
add_dependencies(test_host_log orba-rsyncd orba-host orba_rsync_module)
target_compile_definitions(test_host_log PRIVATE ORBA_RSYNCD_BINARY="$<TARGET_FILE:orba-rsyncd>")
