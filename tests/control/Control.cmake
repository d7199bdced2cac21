# The control channel against the real service, driven by python peers.
add_test(NAME ControlProtocol.Table
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_protocol.py
                 $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
set_tests_properties(ControlProtocol.Table PROPERTIES TIMEOUT 90)
add_test(NAME ControlHandover.Process
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_handover.py
                 $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
set_tests_properties(ControlHandover.Process PROPERTIES TIMEOUT 60)
add_test(NAME ControlLoad.Clients
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_load.py
                 $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
set_tests_properties(ControlLoad.Clients PROPERTIES TIMEOUT 90)
# Under a sanitizer the allocator's quarantine keeps freed memory: the resident size is shown only.
if(MD_ASAN OR MD_TSAN)
  set(md_sanitized 1)
else()
  set(md_sanitized 0)
endif()
# It runs until every never-reader is dropped, for as long as the service moves on: a minute
# or two under a sanitizer, many more on a heavily loaded machine. A service that stops moving
# fails it within a minute; the time-out only ends one that spins without end.
add_test(NAME ControlLoad.NeverReadingClients
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_unread.py
                 $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
set_tests_properties(ControlLoad.NeverReadingClients PROPERTIES TIMEOUT 3600 LABELS slow
                     ENVIRONMENT "MD_SANITIZED=${md_sanitized}")
# Never-reading clients hold nearly all of the output budget, and a reading console asks for a
# large location tree from the fake HTTPS content server: a never-reader makes room.
add_test(NAME ControlLoad.OutputBudget
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_budget.py
                 $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
set_tests_properties(ControlLoad.OutputBudget PROPERTIES TIMEOUT 180 LABELS slow)
