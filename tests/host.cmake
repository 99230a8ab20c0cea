# Test programs of this area (see tests/CMakeLists.txt).

# The host's own test module: handlers that echo, throw, record no outcome.
add_library(orba_test_module SHARED support/test_module.cpp)
set_target_properties(orba_test_module PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_include_directories(orba_test_module PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(orba_test_module PRIVATE orba_webapi)

orba_add_test(test_webapi
  SOURCES unit/test_webapi.cpp
  LIBS orba_webapi)

orba_add_test(test_host_units
  SOURCES unit/test_host_request.cpp unit/test_host_router.cpp unit/test_host_token.cpp
          unit/test_json_text.cpp unit/test_host_gzip.cpp unit/test_host_audit.cpp
          unit/test_host_memory.cpp
  LIBS orba_host_core)

orba_add_test(test_host
  SOURCES e2e/test_host.cpp
  LIBS orba_test_host)
target_compile_definitions(test_host PRIVATE
  ORBA_TEST_MODULE="$<TARGET_FILE:orba_test_module>")
add_dependencies(test_host orba_test_module)

orba_add_test(test_host_memory_burst
  SOURCES e2e/test_host_memory.cpp
  LIBS orba_test_host)
add_dependencies(test_host_memory_burst orba-host orba_rsync_module)
