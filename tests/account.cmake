# The rsync account store, through the module's exported class.
orba_add_test(test_rsync_account SOURCES unit/test_rsync_account.cpp
              LIBS orba_rsync_module orba_users orba_klibc)
