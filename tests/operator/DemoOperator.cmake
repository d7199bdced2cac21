# scripts/demo_run.py as a whole: with a display (a private Xvfb) it shows Quillane against the
# demo's service, kept in the demo's folders; without one it says how to see the operator's view.
if(TARGET Quillane AND TARGET Merrowdeck)
  foreach(case WithDisplay WithoutDisplay)
    add_test(NAME DemoOperator.${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/demo_operator_test.py
              --merrowdeck $<TARGET_FILE:Merrowdeck> --quillane $<TARGET_FILE:Quillane> --case ${case})
    set_tests_properties(DemoOperator.${case} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
  endforeach()
endif()
