# The appliance's table files and their readers (service ports, volumes,
# shares, the service manager's state, the host's port conflict test).
orba_add_fuzzer(fuzz_tables SOURCES fuzz_tables.cpp
                LIBS orba_services orba_shares orba_webapi orba_klibc)
