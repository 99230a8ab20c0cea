# Hosts on one tree: the pid file of the serving host, and a second host
# that leaves the first one's service alone.
orba_add_test(test_host_instances SOURCES e2e/test_host_instances.cpp LIBS orba_test_rsyncd)
add_dependencies(test_host_instances orba-rsyncd orba-host orba_rsync_module)
