# The command lines of the appliance's programs (see tests/CMakeLists.txt).
orba_add_test(test_command_lines SOURCES e2e/test_command_lines.cpp)
target_compile_definitions(test_command_lines PRIVATE
  ORBA_HOST_BINARY="$<TARGET_FILE:orba-host>"
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>"
  ORBA_LISTENER_BINARY="$<TARGET_FILE:orba-rsyncd>")
add_dependencies(test_command_lines orba-host orba-sandbox orba-rsyncd)
orba_add_test(test_port_number SOURCES unit/test_port_number.cpp LIBS orba_klibc)
