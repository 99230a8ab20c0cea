# The system library's file parsers: keyed line files and key/value files
# (the account file, orbainfo.conf, support.conf, the Chronar server.conf).
orba_add_fuzzer(fuzz_line_file SOURCES fuzz_line_file.cpp LIBS orba_klibc)
orba_add_fuzzer(fuzz_key_value SOURCES fuzz_key_value.cpp LIBS orba_klibc)
