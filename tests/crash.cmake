# Test programs of this area (see tests/CMakeLists.txt): crash safety. What
# writers killed mid-write leave behind (the system library's atomic replace,
# the daemon's secrets file), the secrets file kept up to date only when the
# accounts change, and the host killed at random moments of a stream of
# writes.
orba_add_test(test_file_util SOURCES unit/test_file_util.cpp LIBS orba_klibc)
orba_add_test(test_rsyncd_secrets SOURCES unit/test_rsyncd_secrets.cpp
              LIBS orba_rsyncd_secrets orba_rsync_module orba_users)
orba_add_test(test_daemon_secrets SOURCES e2e/test_daemon_secrets.cpp LIBS orba_test_rsyncd)
add_dependencies(test_daemon_secrets orba-rsyncd orba-host orba_rsync_module)
orba_add_test(test_crash_consistency SOURCES e2e/test_crash_consistency.cpp
              LIBS orba_test_host orba_test_rsync_client orba_rsync_module orba_users)
add_dependencies(test_crash_consistency orba-rsyncd orba-host orba_rsync_module)
