# The Windows build's own tests, beside the layers' test binaries: the helper
# programs they start, the end-to-end runs of the built programs under wine,
# and the console test in a real console window (wineconsole under Xvfb).

add_executable(record-tail ${CMAKE_CURRENT_LIST_DIR}/record_tail.cpp)
target_compile_definitions(talvero_test_support PUBLIC
  TALVERO_RECORD_TAIL_BINARY="${host_root}$<TARGET_FILE:record-tail>")
foreach(layer platform run)
  if(TARGET ${layer}_tests)
    add_dependencies(${layer}_tests record-tail)
  endif()
endforeach()
