# Playback and history end to end: the real program plays three blocks against the fake server.
add_test(NAME PlaybackTracker.history_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/playback_history_e2e.py
                 $<TARGET_FILE:Merrowdeck>)
set_tests_properties(PlaybackTracker.history_e2e PROPERTIES LABELS slow TIMEOUT 180)
# What a monitor is told plays: the real program, the fake server and a control client.
add_test(NAME PlaybackInfo.e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/playback_info_e2e.py
                 $<TARGET_FILE:Merrowdeck>)
set_tests_properties(PlaybackInfo.e2e PROPERTIES LABELS slow TIMEOUT 180)
# Two monitors and a rebuilt playlist view: both are sent it.
add_test(NAME PlaylistView.two_monitors_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/playlist_view_e2e.py
                 $<TARGET_FILE:Merrowdeck>)
set_tests_properties(PlaylistView.two_monitors_e2e PROPERTIES LABELS slow TIMEOUT 120)
