# The real host without its desktop shell (build/tests/support/vorlan-headless-host), driven by
# the browser end-to-end tests and the connection benchmark through stdin and stdout.
add_executable(vorlan-headless-host ${CMAKE_CURRENT_SOURCE_DIR}/support/headless_host_main.cpp)
target_link_libraries(vorlan-headless-host PRIVATE vorlan_app_core)
target_include_directories(vorlan-headless-host PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vorlan-headless-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
