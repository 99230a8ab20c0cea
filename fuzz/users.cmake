# The user database file.
orba_add_fuzzer(fuzz_user_db SOURCES fuzz_user_db.cpp LIBS orba_users orba_klibc)
