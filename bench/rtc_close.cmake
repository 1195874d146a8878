# The cost of closing connections in our WebRTC layer (network thread CPU, descriptors,
# TURN allocations released); needs coturn's turnserver at run time, no JUCE.
if(TARGET tvrtc)
    add_executable(rtc_close_bench "${CMAKE_CURRENT_LIST_DIR}/rtc_close_bench.cpp")
    target_link_libraries(rtc_close_bench PRIVATE tvrtc_loopback tvrtc_test_support benchmark::benchmark)
endif()
