# The video window's pixels read back under a real X server (Xvfb) with SDL's software renderer.
find_program(MD_XVFB_RUN xvfb-run)
if(MD_XVFB_RUN AND TARGET tests_media)
  add_test(NAME VideoWindowXvfb.PixelsShowThePictureAndTheBars
           COMMAND ${MD_XVFB_RUN} -a -s "-screen 0 1024x768x24" $<TARGET_FILE:tests_media>
                   --gtest_filter=VideoWindowX11.*)
  set_tests_properties(VideoWindowXvfb.PixelsShowThePictureAndTheBars PROPERTIES
    TIMEOUT 120 ENVIRONMENT "MD_REQUIRE_DISPLAY=1;SDL_VIDEODRIVER=x11;SDL_RENDER_DRIVER=software")
endif()
