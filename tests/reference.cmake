# Test programs of this area (see tests/CMakeLists.txt): the API reference
# against the built module's table, the host's codes and a real host.
orba_add_test(test_openapi SOURCES e2e/test_openapi.cpp
              LIBS orba_test_host orba_test_rsync_client orba_host_core)
target_compile_definitions(test_openapi PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_openapi orba-sandbox orba-rsyncd orba-host orba_rsync_module)
