set(FUZZ_SOURCES ${PROJECT_SOURCE_DIR}/app/signaling_client.cpp)
set(FUZZ_LIBS vorlan_platform_net vorlan_platform_json vorlan_platform_log vorlan_platform_runtime)
