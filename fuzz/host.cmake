# The host's request decoding: forms, query strings, multipart and JSON
# bodies, the headers the host reads, through to the answer.
orba_add_fuzzer(fuzz_host_request SOURCES fuzz_host_request.cpp LIBS orba_host_core)
