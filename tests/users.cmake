# The sandbox user database: lookups, the file format, editing.
orba_add_test(test_orba_user SOURCES unit/test_orba_user.cpp LIBS orba_users orba_klibc)
