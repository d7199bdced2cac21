# The video window's pixels read back under a real X server (Xvfb) with SDL's software renderer.
# -noreset: the tests bring SDL video up and down in turn, and an X server that resets when its
# last client leaves refuses the next one for a moment.
# The X client and D-Bus libraries that SDL loads keep allocations for the life of the process
# (and are unloaded before LeakSanitizer could name them), so leak checking is off for this
# one process; the same classes run headless with leak checking in the other tests.
find_program(MD_XVFB_RUN xvfb-run)
if(MD_XVFB_RUN AND TARGET tests_media)
  add_test(NAME VideoWindowXvfb.WindowPixelsReadBack
           COMMAND ${MD_XVFB_RUN} -a -s "-screen 0 1024x768x24 -noreset" $<TARGET_FILE:tests_media>
                   --gtest_filter=VideoWindowX11.*)
  set_tests_properties(VideoWindowXvfb.WindowPixelsReadBack PROPERTIES
    TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;MD_REQUIRE_DISPLAY=1;SDL_VIDEODRIVER=x11;SDL_RENDER_DRIVER=software")
endif()
