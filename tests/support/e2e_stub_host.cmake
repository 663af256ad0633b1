# The browser end-to-end tests' stand-in host (build/tests/support/vorlan-e2e-stub-host) and the
# password-proof helper they use to connect with a PIN (build/tests/support/vorlan-e2e-proof).
add_executable(vorlan-e2e-stub-host ${CMAKE_CURRENT_SOURCE_DIR}/support/e2e_stub_host_main.cpp)
target_link_libraries(vorlan-e2e-stub-host PRIVATE vorlan_app_core)
target_include_directories(vorlan-e2e-stub-host PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vorlan-e2e-stub-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)

add_executable(vorlan-e2e-proof ${CMAKE_CURRENT_SOURCE_DIR}/support/e2e_proof_main.cpp)
target_link_libraries(vorlan-e2e-proof PRIVATE vorlan_app_core)
target_include_directories(vorlan-e2e-proof PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vorlan-e2e-proof PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
