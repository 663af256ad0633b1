# The throughput measurement runs the host's real peer against the test viewer (a second
# webrtcbin) from the test support library.
target_link_libraries(${stem} PRIVATE vorlan_test_support)
