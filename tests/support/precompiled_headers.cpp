// The owner of the test programs' precompiled header (tests/CMakeLists.txt):
// compiled as a test program is, so that every test program can reuse the
// header; built, never run.
