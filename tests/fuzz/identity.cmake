# Fuzzers of the identity layer: the faceprint JSON text that callers hand in.
zm_add_fuzzer(identity_json_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/identity_json_fuzz.cpp"
  LIBS zm_identity nlohmann_json::nlohmann_json)
