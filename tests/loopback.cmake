# The loopback helpers that every server a test starts gets its port from.
orba_add_test(test_loopback SOURCES unit/test_loopback.cpp)
