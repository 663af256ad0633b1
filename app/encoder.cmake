pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
target_link_libraries(vorlan_app_core PUBLIC PkgConfig::OPENH264)
