# The appliance's table files and their readers (service ports, volumes,
# shares, the service manager's state).
orba_add_fuzzer(fuzz_tables SOURCES fuzz_tables.cpp
                LIBS orba_services orba_shares orba_klibc)
