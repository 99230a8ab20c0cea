# Many processes at once against one host, checked against a sequential model.
orba_add_test(test_account_concurrency
  SOURCES e2e/test_account_concurrency.cpp
  LIBS orba_test_host orba_rsync_module orba_users orba_klibc)
