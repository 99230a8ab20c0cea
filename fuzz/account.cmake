# The rsync account store and the daemon's secrets over any account file.
orba_add_fuzzer(fuzz_account_file SOURCES fuzz_account_file.cpp
                LIBS orba_rsyncd_secrets orba_rsync_module orba_users orba_klibc)
