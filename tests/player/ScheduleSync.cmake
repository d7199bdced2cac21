# The synchroniser end to end: the real program in console mode against the fake server.
add_test(NAME ScheduleSync.schedule_sync_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/schedule_sync_e2e.py
                 $<TARGET_FILE:Merrowdeck> ${CMAKE_BINARY_DIR}/Testing/schedule_sync_e2e.out)
set_tests_properties(ScheduleSync.schedule_sync_e2e PROPERTIES LABELS slow TIMEOUT 60)
