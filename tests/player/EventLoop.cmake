# The service sleeps until there is work: main-thread wake-ups of the real program, idle and playing.
add_test(NAME EventLoop.wakeups
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/event_loop_wakeups.py
                 $<TARGET_FILE:Merrowdeck>)
set_tests_properties(EventLoop.wakeups PROPERTIES LABELS slow TIMEOUT 120)
