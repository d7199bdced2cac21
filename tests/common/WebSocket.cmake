# The websocket client against real peers: a python3-websockets server and a raw socket peer
# (ws_peers.py), started once by a fixture for every test that needs them. The peers import
# Debian's python3-websockets, which belongs to the system interpreter.
find_program(MD_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MD_SYSTEM_PYTHON3)
  set(MD_SYSTEM_PYTHON3 ${Python3_EXECUTABLE})
endif()
# A test binary run on its own starts the peers itself, with the same interpreter.
target_compile_definitions(tests_common PRIVATE MD_SYSTEM_PYTHON3="${MD_SYSTEM_PYTHON3}")
set(MD_WS_PEERS_STATE ${CMAKE_CURRENT_BINARY_DIR}/ws_peers.json)
add_test(NAME WebSocketPeers.Start
         COMMAND ${MD_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/ws_peers.py start ${MD_WS_PEERS_STATE})
add_test(NAME WebSocketPeers.Stop
         COMMAND ${MD_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/ws_peers.py stop ${MD_WS_PEERS_STATE})
set_tests_properties(WebSocketPeers.Start PROPERTIES FIXTURES_SETUP WebSocketPeers TIMEOUT 30)
set_tests_properties(WebSocketPeers.Stop PROPERTIES FIXTURES_CLEANUP WebSocketPeers TIMEOUT 30)
gtest_discover_tests(tests_common TEST_FILTER "*Live.*" DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED WebSocketPeers
                                ENVIRONMENT "MD_WS_PEERS=${MD_WS_PEERS_STATE}")
