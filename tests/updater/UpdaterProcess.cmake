# The updater program as a real process: its modes through our own service manager, a console
# run against a python stand-in for the player's control port, and its failed starts.
set(updater_process_cases Modes ServiceLifecycle ConsoleDefaults ConnectionRetry FailedStarts ReadOnlyDatabase
    ElevatedOnce)
foreach(case ${updater_process_cases})
  add_test(NAME updater_modes.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/updater_process_test.py
            --updater $<TARGET_FILE:updater> --case ${case})
  set_tests_properties(updater_modes.${case} PROPERTIES TIMEOUT 90)
endforeach()
set_tests_properties(updater_modes.ConnectionRetry PROPERTIES LABELS slow)
# The default port is fixed, so the case that needs it must not run beside another that might.
set_tests_properties(updater_modes.ConsoleDefaults PROPERTIES RESOURCE_LOCK port_27982)
