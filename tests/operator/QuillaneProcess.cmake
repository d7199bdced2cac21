# Quillane as real processes under a virtual X display: one copy per user, a second start
# showing the first, "-stop", and a killed copy's lock.
if(TARGET Quillane)
  set(quillane_process_cases SecondStartShowsTheFirst StopEndsTheRunningCopy StopWithoutCopy
      KilledCopyDoesNotBlock StopAgainstAHungCopy)
  foreach(case ${quillane_process_cases})
    add_test(NAME MainWindowProcess.${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/quillane_process_test.py
              --quillane $<TARGET_FILE:Quillane> --case ${case})
    set_tests_properties(MainWindowProcess.${case} PROPERTIES TIMEOUT 60)
  endforeach()
endif()

# scripts/screenshots.sh runs this under a virtual X display.
if(TARGET mdoperator)
  add_executable(quillane_screenshots ${CMAKE_CURRENT_LIST_DIR}/screenshots/QuillaneScreenshots.cpp)
  target_link_libraries(quillane_screenshots PRIVATE mdoperator)
  add_dependencies(quillane_screenshots Merrowdeck)
endif()
