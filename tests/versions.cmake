# Test programs of this area (see tests/CMakeLists.txt): versions of the
# backup folders and each account's own folder, the library alone and with
# the host, the daemon and rsync over SSH with the real clients.
orba_add_test(test_versions SOURCES unit/test_versions.cpp LIBS orba_versions)
