# The send path of our WebRTC layer; needs no JUCE.
if(TARGET tvrtc)
    add_executable(rtc_send_bench "${CMAKE_CURRENT_LIST_DIR}/rtc_send_bench.cpp")
    target_link_libraries(rtc_send_bench PRIVATE tvrtc_loopback benchmark::benchmark)
endif()
