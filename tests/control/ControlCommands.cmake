# Control commands, instance settings and the preview against the real service, driven by
# python monitors, with the fake HTTPS content server and SDL's disk audio driver.
set(md_command_sections
    control_commands.Table commands
    control_commands.Server server
    instance_configs.Table configs
    instance_configs.LockedWrites writes
    test_playback.Preview preview)
while(md_command_sections)
  list(POP_FRONT md_command_sections test_name section_name)
  add_test(NAME ${test_name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/control_commands.py
                   $<TARGET_FILE:Merrowdeck> ${MD_TEST_SUPPORT} ${section_name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 90 LABELS slow)
endwhile()
