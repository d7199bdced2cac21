# The synchroniser end to end: the real program in console mode against the fake server.
set(md_sync_e2e ${CMAKE_CURRENT_SOURCE_DIR}/player/schedule_sync_e2e.py)
add_test(NAME ScheduleSync.schedule_sync_e2e
         COMMAND ${Python3_EXECUTABLE} ${md_sync_e2e} $<TARGET_FILE:Merrowdeck>
                 ${CMAKE_BINARY_DIR}/Testing/schedule_sync_e2e.out
                 ScheduleSyncE2E.test_empty_storage_fetches_both_schedules_the_playlist_and_each_file_once)
add_test(NAME ScheduleSync.schedule_sync_e2e_slow_gettime
         COMMAND ${Python3_EXECUTABLE} ${md_sync_e2e} $<TARGET_FILE:Merrowdeck> -
                 ScheduleSyncE2E.test_a_gettime_answer_slower_than_one_second_is_not_taken)
set_tests_properties(ScheduleSync.schedule_sync_e2e ScheduleSync.schedule_sync_e2e_slow_gettime
                     PROPERTIES LABELS slow TIMEOUT 60)
