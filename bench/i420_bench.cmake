# libyuv (the reference the conversion is measured against) ships no pkg-config file.
find_library(LIBYUV yuv REQUIRED)
target_link_libraries(${stem} PRIVATE ${LIBYUV})
