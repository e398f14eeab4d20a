# Fuzzers of the inference layer's readers: the parameter text and the
# bounded weight load.
zm_add_fuzzer(inference_param_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/inference_param_fuzz.cpp"
  LIBS zm_inference
  NETWORK_PARAMS)
zm_add_fuzzer(inference_weights_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/inference_weights_fuzz.cpp"
  LIBS zm_inference)
# The whole path (graph building and OpenCV execution) on arbitrary text;
# the shipped networks' texts let it mutate real graphs (pads, sizes, kernels).
zm_add_fuzzer(inference_graph_fuzz
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/inference_graph_fuzz.cpp"
  LIBS zm_inference
  NETWORK_PARAMS)
