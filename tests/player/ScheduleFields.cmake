# What the server sends in other forms than text, and a file missing for one pass: the real
# program against the fake server.
set(md_fields_e2e ${CMAKE_CURRENT_SOURCE_DIR}/player/schedule_fields_e2e.py)
add_test(NAME ScheduleFields.numbers_read_as_text_e2e
         COMMAND ${Python3_EXECUTABLE} ${md_fields_e2e} $<TARGET_FILE:Merrowdeck>
                 ${CMAKE_BINARY_DIR}/Testing/schedule_fields_e2e.out
                 ScheduleFieldsE2E.test_numbers_where_texts_are_usual_are_read_as_text)
add_test(NAME ScheduleFields.file_404_then_200_e2e
         COMMAND ${Python3_EXECUTABLE} ${md_fields_e2e} $<TARGET_FILE:Merrowdeck> -
                 ScheduleFieldsE2E.test_a_block_whose_file_answered_404_is_fetched_on_a_later_pass)
set_tests_properties(ScheduleFields.numbers_read_as_text_e2e ScheduleFields.file_404_then_200_e2e
                     PROPERTIES LABELS slow TIMEOUT 90)
