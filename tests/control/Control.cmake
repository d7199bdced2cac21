# The control channel against the real service, driven by python peers.
add_test(NAME ControlProtocol.Table
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_protocol.py
                 $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT})
set_tests_properties(ControlProtocol.Table PROPERTIES TIMEOUT 90)
