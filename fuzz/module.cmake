# The module's handlers and their parameter conversions.
orba_add_fuzzer(fuzz_handlers SOURCES fuzz_handlers.cpp
                LIBS orba_rsync_module orba_webapi orba_services orba_shares orba_users orba_klibc)
