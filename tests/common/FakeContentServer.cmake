# The fake content server and its harness, which the HTTP tests and later end-to-end tests use.
add_test(NAME FakeContentServer.SelfTest
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/common/fake_content_server_test.py)
set_tests_properties(FakeContentServer.SelfTest PROPERTIES TIMEOUT 60)
