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
  # The fake content server's helper reports through GoogleTest's assertions.
  target_link_libraries(quillane_screenshots PRIVATE mdoperator GTest::gtest)
  target_include_directories(quillane_screenshots PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../common ${MD_TEST_SUPPORT})
  target_compile_definitions(quillane_screenshots PRIVATE MD_TEST_SUPPORT_DIR="${MD_TEST_SUPPORT}")
  add_dependencies(quillane_screenshots Merrowdeck)
endif()
