# Start-up with three instances against a server that never answers: INIT within a second.
add_test(NAME InstanceStart.instance_start_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/player/instance_start_e2e.py
                 $<TARGET_FILE:Merrowdeck>)
set_tests_properties(InstanceStart.instance_start_e2e PROPERTIES LABELS slow TIMEOUT 120)
