# A live stream pushed by the server: the real program, the fake server and a websocket peer.
add_test(NAME LiveStream.live_stream_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/live_stream_e2e.py
                 $<TARGET_FILE:Merrowdeck>)
set_tests_properties(LiveStream.live_stream_e2e PROPERTIES LABELS slow TIMEOUT 150)
