# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_document.cmake
# Writes a C++ unit defining orba_host::<SYMBOL>[], the input's bytes as a
# NUL-terminated text, so that the program serves the very file of the tree.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${INPUT} by embed_document.cmake.\n"
  "namespace orba_host {\n"
  "extern const char ${SYMBOL}[];\n"
  "const char ${SYMBOL}[] = {\n${bytes}'\\0'};\n"
  "}  // namespace orba_host\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
