# The start-up steps of the program before its window (build/tests/support/vorlan-startup-probe),
# run by the start-up tests with a loopback crash-report endpoint.
add_executable(vorlan-startup-probe ${CMAKE_CURRENT_SOURCE_DIR}/support/startup_probe_main.cpp)
target_link_libraries(vorlan-startup-probe PRIVATE vorlan_app_core)
target_include_directories(vorlan-startup-probe PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vorlan-startup-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
