set(FUZZ_SOURCES ${PROJECT_SOURCE_DIR}/app/control_messages.cpp)
set(FUZZ_LIBS vorlan_platform_json vorlan_platform_runtime fmt::fmt)
