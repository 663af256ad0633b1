# The program's logging with GStreamer's and Qt's logs bridged in
# (build/tests/support/vorlan-embedded-logs-probe), for the start-up tests.
add_executable(vorlan-embedded-logs-probe ${CMAKE_CURRENT_SOURCE_DIR}/support/embedded_logs_probe_main.cpp)
target_link_libraries(vorlan-embedded-logs-probe PRIVATE vorlan_app_core vorlan_platform_webview_qt Qt6::Core)
target_include_directories(vorlan-embedded-logs-probe PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(vorlan-embedded-logs-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
