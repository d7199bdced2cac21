# The video process end to end under a virtual X display: the service, the fake content server,
# a monitor that starts `Merrowdeck --mode video`, the window's pixels read back from the X server
# and F11/Escape typed through XTEST. The square screen makes the 4:3 file letter-boxed.
find_program(MD_XVFB_RUN xvfb-run)
if(MD_XVFB_RUN)
  add_test(NAME VideoMode.video_process_e2e
           COMMAND ${MD_XVFB_RUN} -a -s "-screen 0 1024x1024x24"
                   ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/video_mode_e2e.py
                   $<TARGET_FILE:Merrowdeck>)
  set_tests_properties(VideoMode.video_process_e2e PROPERTIES LABELS slow TIMEOUT 120)
endif()
