# Update runs of the real updater against the fake HTTPS content server and a python player
# stand-in: success, failure with rollback, a hanging package, restart recovery, an updater restarted
# while its package still runs, a stalled download and bad input.
foreach(case success failure hang recovery_updater recovery_player bad_hash bad_offer not_found not_executable empty_package
    restart_term restart_kill stalled_download)
  add_test(NAME update_run.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/update_run_test.py
            --updater $<TARGET_FILE:updater> --case ${case})
  set_tests_properties(update_run.${case} PROPERTIES TIMEOUT 120 LABELS "update_e2e;slow" RESOURCE_LOCK update_run)
endforeach()
# The real player as a service beside the updater: the rollback stops and starts it through the
# service manager. The runs take turns: each drives a whole update with its own updater, package and
# player, and side by side on a loaded machine they have failed in ways a single run never shows.
add_test(NAME update_run.service_failure
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/update_run_test.py
          --updater $<TARGET_FILE:updater> --player $<TARGET_FILE:Merrowdeck> --case service_failure)
set_tests_properties(update_run.service_failure PROPERTIES TIMEOUT 240 LABELS "update_e2e;slow" RESOURCE_LOCK update_run)
