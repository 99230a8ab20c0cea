# Hosts on one tree: a second host leaves the first one's service alone.
orba_add_test(test_second_host SOURCES e2e/test_second_host.cpp LIBS orba_test_rsyncd)
add_dependencies(test_second_host orba-rsyncd orba-host orba_rsync_module)
