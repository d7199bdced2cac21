# Brevetta as a process under QT_QPA_PLATFORM=offscreen, against a python fake control server.
if(TARGET Brevetta)
  foreach(group protocol arguments lock retry)
    add_test(NAME notice_${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/brevetta_test.py
                     $<TARGET_FILE:Brevetta> ${group})
    set_tests_properties(notice_${group} PROPERTIES TIMEOUT 90)
  endforeach()
endif()
if(TARGET Brevetta AND TARGET Merrowdeck)
  add_test(NAME notice_service
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/brevetta_test.py
                   $<TARGET_FILE:Brevetta> service $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
  set_tests_properties(notice_service PROPERTIES TIMEOUT 120)
endif()
