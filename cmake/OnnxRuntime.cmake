# The ONNX Runtime library is never linked: the retrieval service loads it with
# dlopen from ORT_DYLIB_PATH. The build only records where scripts/setup put it
# so that tests and the run script can point ORT_DYLIB_PATH at it.
set(KESTRIN_ONNXRUNTIME_LIBRARY "${KESTRIN_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1"
    CACHE FILEPATH "ONNX Runtime shared library loaded at run time")
if(NOT EXISTS "${KESTRIN_ONNXRUNTIME_LIBRARY}")
  message(FATAL_ERROR "ONNX Runtime library missing at ${KESTRIN_ONNXRUNTIME_LIBRARY}: run scripts/setup")
endif()
