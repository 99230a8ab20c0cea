# Test programs of this area (see tests/CMakeLists.txt).
