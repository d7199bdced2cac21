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
