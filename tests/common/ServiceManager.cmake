# The service framework and our own service manager, driven through a fixture service
# program's command-line modes with PROGRAMDATA in a temporary folder.
add_executable(service_fixture ${CMAKE_CURRENT_LIST_DIR}/fixtures/ServiceFixture.cpp)
target_link_libraries(service_fixture PRIVATE mdcommon)

set(service_manager_cases
  InstallStartStop InstallTwice UninstallRunning PauseResume StopDuringTick
  FailingStart StaleRecord BadServiceName RelaunchElevated NotLaunchedByManager MerrowdeckModes TsanControlThread SuspendSeenByTheClock)
foreach(case ${service_manager_cases})
  add_test(NAME ServiceManager.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/service_manager_test.py
            --fixture $<TARGET_FILE:service_fixture> --merrowdeck $<TARGET_FILE:Merrowdeck> --case ${case})
  set_tests_properties(ServiceManager.${case} PROPERTIES TIMEOUT 60)
endforeach()
