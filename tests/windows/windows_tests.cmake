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

# The built programs under wine, with cmd.exe as the command interpreter
# (slowed down by slow-command for the two runs that start a few ms apart).
add_executable(slow-command ${CMAKE_CURRENT_LIST_DIR}/slow_command.cpp)
# Another program holding the source open in a given sharing mode.
add_executable(hold-open ${CMAKE_CURRENT_LIST_DIR}/hold_open.cpp)
foreach(scenario success bundled-interpreter config-failure source-failure output-failure
        two-runs two-runs-apart link-to-backup closed-pipe names-as-written
        held-for-reading held-for-reading-and-renaming held-for-writing backup-folder
        backup-held output-held locked changed-after-rename
        device-folders long-path killed-run host-words check)
  add_test(NAME windows.e2e.${scenario}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/e2e_wine.sh ${scenario} ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(windows.e2e.${scenario} PROPERTIES TIMEOUT 180)
endforeach()

# The console in a real console window: wineconsole under Xvfb, keys typed
# with xdotool, the cells read back by console-probe.
add_executable(console-probe ${CMAKE_CURRENT_LIST_DIR}/console_probe.cpp)
foreach(scenario banner-key failure ctrl-c ctrl-c-failure ctrl-c-conversion ctrl-c-lock-wait)
  add_test(NAME windows.console.${scenario}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/console_wine.sh ${scenario} ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(windows.console.${scenario} PROPERTIES TIMEOUT 180
                       RESOURCE_LOCK wine-console)
endforeach()

# The zip, unpacked and run.
add_test(NAME windows.package
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_wine.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
                 ${CMAKE_CPACK_COMMAND})
set_tests_properties(windows.package PROPERTIES TIMEOUT 180)
