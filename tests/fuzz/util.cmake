# Fuzzers of the utility layer: model files (zip reader and model container)
# and the template cipher with the a..p text decoder.
zm_add_fuzzer(util_archive_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/util_archive_fuzz.cpp"
  LIBS zm_util)
zm_add_fuzzer(util_template_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/util_template_fuzz.cpp"
  LIBS zm_util)
