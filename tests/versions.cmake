# Test programs of this area (see tests/CMakeLists.txt): versions of the
# backup folders and each account's own folder, the library alone and with
# the host, the daemon and rsync over SSH with the real clients.
orba_add_test(test_versions SOURCES unit/test_versions.cpp LIBS orba_versions)
orba_add_test(test_own_folders SOURCES e2e/test_own_folders.cpp LIBS orba_test_ssh)
add_dependencies(test_own_folders orba-rsyncd orba-host orba_rsync_module orba-sandbox)
orba_add_test(test_backup_versions SOURCES e2e/test_backup_versions.cpp LIBS orba_test_ssh orba_versions)
add_dependencies(test_backup_versions orba-rsyncd orba-host orba_rsync_module orba-sandbox)
orba_add_test(test_netbackup_command SOURCES e2e/test_netbackup_command.cpp
              LIBS orba_services orba_versions)
target_compile_definitions(test_netbackup_command PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_netbackup_command orba-sandbox)
orba_add_test(test_netbackup_http SOURCES e2e/test_netbackup_http.cpp LIBS orba_test_ssh)
target_compile_definitions(test_netbackup_http PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_netbackup_http orba-rsyncd orba-host orba_rsync_module orba-sandbox)
