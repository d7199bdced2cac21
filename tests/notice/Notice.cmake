# Brevetta as a process under QT_QPA_PLATFORM=offscreen, against a python fake control server.
if(TARGET Brevetta)
  foreach(group protocol arguments lock retry)
    add_test(NAME notice_${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/brevetta_test.py
                     $<TARGET_FILE:Brevetta> ${group})
    set_tests_properties(notice_${group} PROPERTIES TIMEOUT 90)
  endforeach()
  # Its last case listens on the default port, which the updater's default case needs too.
  set_tests_properties(notice_retry PROPERTIES RESOURCE_LOCK port_27982)
endif()
if(TARGET Brevetta AND TARGET Merrowdeck)
  add_test(NAME notice_service
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/brevetta_test.py
                   $<TARGET_FILE:Brevetta> service $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
  set_tests_properties(notice_service PROPERTIES TIMEOUT 120)
endif()

# A small XEmbed system tray (tray/) for Brevetta's tray under Xvfb: the tray test here and the
# tray picture of scripts/screenshots.sh. The X client libraries keep their allocations for the
# life of the process, so leak checking is off for the one process that talks to the X server.
find_package(X11)
find_program(MD_XVFB_RUN xvfb-run)
if(TARGET Brevetta AND X11_FOUND)
  add_executable(fake_system_tray ${CMAKE_CURRENT_LIST_DIR}/tray/FakeSystemTray.cpp)
  target_link_libraries(fake_system_tray PRIVATE X11::X11)
  if(MD_XVFB_RUN AND TARGET tests_notice)
    add_dependencies(tests_notice fake_system_tray)
    add_test(NAME NoticeTrayXvfb.IconQuitEntryAndBalloon
             COMMAND ${MD_XVFB_RUN} -a -s "-screen 0 1024x768x24" $<TARGET_FILE:tests_notice>
                     --gtest_filter=NoticeTrayX11.*)
    set_tests_properties(NoticeTrayXvfb.IconQuitEntryAndBalloon PROPERTIES
      TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;MD_REQUIRE_DISPLAY=1;QT_QPA_PLATFORM=xcb")
  endif()
endif()
