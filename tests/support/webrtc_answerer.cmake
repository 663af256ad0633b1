# The WebRTC test answerer uses GStreamer directly (as a viewer would, independent of the code
# under test).
pkg_check_modules(GST_TEST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0)
target_link_libraries(vorlan_test_support PUBLIC PkgConfig::GST_TEST openh264)
