# Test programs of this area (see tests/CMakeLists.txt): the network backup
# API, the service manager with its rsync daemon, the share and volume
# library, and the whole round through the host with the real rsync client.
orba_add_test(test_network_backup SOURCES unit/test_network_backup.cpp LIBS orba_rsync_module)
add_dependencies(test_network_backup orba-rsyncd)
orba_add_test(test_klib_service SOURCES unit/test_klib_service.cpp
              LIBS orba_rsyncd_secrets orba_rsync_module)
add_dependencies(test_klib_service orba-rsyncd)
orba_add_test(test_rsync_backup SOURCES e2e/test_rsync_backup.cpp LIBS orba_test_rsyncd)
add_dependencies(test_rsync_backup orba-rsyncd orba-host orba_rsync_module)
orba_add_test(test_orba_share SOURCES unit/test_orba_share.cpp LIBS orba_shares)

# The daemon held up: confinement, bounds, process lifetime, supervision and
# repair at boot, with the host and the real rsync client.
add_library(orba_test_rsyncd STATIC support/rsyncd_test.cpp)
target_link_libraries(orba_test_rsyncd PUBLIC orba_test_host orba_test_rsync_client)
orba_add_test(test_rsyncd_confinement SOURCES e2e/test_rsyncd_confinement.cpp
              LIBS orba_test_rsyncd orba_services)
add_dependencies(test_rsyncd_confinement orba-rsyncd orba-host orba_rsync_module)
orba_add_test(test_rsyncd_limits SOURCES e2e/test_rsyncd_limits.cpp
              LIBS orba_test_rsyncd orba_activity)
target_compile_definitions(test_rsyncd_limits PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_rsyncd_limits orba-rsyncd orba-host orba_rsync_module orba-sandbox)
# The administrator's command for those limits, on a temporary tree.
orba_add_test(test_daemon_limits_command SOURCES e2e/test_daemon_limits_command.cpp
              LIBS orba_services)
target_compile_definitions(test_daemon_limits_command PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_daemon_limits_command orba-sandbox)
orba_add_test(test_service_lifetime SOURCES e2e/test_service_lifetime.cpp LIBS orba_test_rsyncd)
add_dependencies(test_service_lifetime orba-rsyncd orba-host orba_rsync_module)
target_compile_definitions(test_service_lifetime PRIVATE
  ORBA_RSYNCD_BINARY="$<TARGET_FILE:orba-rsyncd>")
orba_add_test(test_service_supervision SOURCES e2e/test_service_supervision.cpp
              LIBS orba_test_rsyncd orba_rsync_module)
add_dependencies(test_service_supervision orba-rsyncd orba-host orba_rsync_module)

# rsync over SSH: the service's SSH server with the real ssh and rsync clients.
add_library(orba_test_ssh STATIC support/ssh_test.cpp)
target_link_libraries(orba_test_ssh PUBLIC orba_test_rsyncd)
target_compile_definitions(orba_test_ssh PRIVATE ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(orba_test_ssh orba-sandbox)
orba_add_test(test_rsync_ssh SOURCES e2e/test_rsync_ssh.cpp LIBS orba_test_ssh)
target_compile_definitions(test_rsync_ssh PRIVATE ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_rsync_ssh orba-rsyncd orba-host orba_rsync_module orba-sandbox)

# The service's live state and the daemon's port moved while it runs.
orba_add_test(test_service_state SOURCES e2e/test_service_state.cpp LIBS orba_test_ssh)
target_compile_definitions(test_service_state PRIVATE ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_service_state orba-rsyncd orba-host orba_rsync_module orba-sandbox)

# The activity record with the real rsync and ssh clients over both paths.
orba_add_test(test_activity SOURCES e2e/test_activity.cpp LIBS orba_test_ssh orba_activity)
target_compile_definitions(test_activity PRIVATE ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>")
add_dependencies(test_activity orba-rsyncd orba-host orba_rsync_module orba-sandbox)
orba_add_test(test_activity_store SOURCES unit/test_activity_store.cpp LIBS orba_activity)
# A tree that someone else prepared: planted links, a share folder leading
# out of its volume, a token someone else wrote, a tree others can change.
orba_add_test(test_hostile_tree SOURCES e2e/test_hostile_tree.cpp LIBS orba_test_rsyncd)
target_compile_definitions(test_hostile_tree PRIVATE
  ORBA_SANDBOX_BINARY="$<TARGET_FILE:orba-sandbox>" ORBA_RSYNCD_BINARY="$<TARGET_FILE:orba-rsyncd>")
add_dependencies(test_hostile_tree orba-rsyncd orba-host orba_rsync_module orba-sandbox)
