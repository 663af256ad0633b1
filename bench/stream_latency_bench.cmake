# Uses the test support library for its private X server and H.264 decoder.
target_link_libraries(${stem} PRIVATE vorlan_test_support)
