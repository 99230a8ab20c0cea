# The module frame: its table, the Chronar switch and the exported symbols.
orba_add_test(test_api_table SOURCES unit/test_api_table.cpp LIBS orba_rsync_module)
orba_add_test(test_chronar SOURCES unit/test_chronar.cpp LIBS orba_rsync_module)
orba_add_test(test_module_symbols SOURCES unit/test_module_symbols.cpp LIBS orba_rsync_module)
target_compile_definitions(test_module_symbols PRIVATE
  ORBA_MODULE_PATH="$<TARGET_FILE:orba_rsync_module>")
orba_add_test(test_account_handlers SOURCES unit/test_account_handlers.cpp
              LIBS orba_rsync_module)
orba_add_test(test_account_http SOURCES e2e/test_account_http.cpp
              LIBS orba_test_host orba_rsync_module)
# The sandbox administrator's command.
orba_add_test(test_orba_sandbox SOURCES e2e/test_orba_sandbox.cpp
              LIBS orba_services orba_shares orba_users orba_klibc)
target_compile_definitions(test_orba_sandbox PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_orba_sandbox orba-sandbox)
