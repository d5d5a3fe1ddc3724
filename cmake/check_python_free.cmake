# Fails when a file of FILES, preprocessed by CXX with the include
# directories INCLUDES, reads Python.h or a pybind11 header; writes STAMP
# otherwise. Run by the build (cmake -P) for the kernel library.
set(args -std=c++17 -M)
foreach(dir IN LISTS INCLUDES)
  list(APPEND args "-I${dir}")
endforeach()
foreach(file IN LISTS FILES)
  execute_process(COMMAND "${CXX}" ${args} -x c++ "${file}"
    OUTPUT_VARIABLE deps ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${file} does not preprocess without Python:\n${err}")
  endif()
  if(deps MATCHES "[^ \\\n]*(Python\\.h|pybind11/)[^ \\\n]*")
    message(FATAL_ERROR "${file} includes ${CMAKE_MATCH_0}: the kernel library must not see Python")
  endif()
endforeach()
file(TOUCH "${STAMP}")
