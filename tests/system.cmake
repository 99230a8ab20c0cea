# Test programs of this area (see tests/CMakeLists.txt).
orba_add_test(test_klibc_error_seam SOURCES unit/test_klibc_error_seam.cpp LIBS orba_klibc)
orba_add_test(test_klibc_key_value SOURCES unit/test_klibc_key_value.cpp LIBS orba_klibc)
orba_add_test(test_klibc_line_file SOURCES unit/test_klibc_line_file.cpp LIBS orba_klibc)
orba_add_test(test_klibc_cipher SOURCES unit/test_klibc_cipher.cpp LIBS orba_klibc)
# One call's view of the files, through the libraries and the host's router.
orba_add_test(test_call_scope SOURCES unit/test_call_scope.cpp
              LIBS orba_host_core orba_rsync_module orba_users orba_klibc)
orba_add_test(test_tree_guard SOURCES unit/test_tree_guard.cpp LIBS orba_klibc)
