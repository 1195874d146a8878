# The send path of our WebRTC layer; needs no JUCE.
if(TARGET tvrtc)
    add_executable(rtc_send_bench "${CMAKE_CURRENT_LIST_DIR}/rtc_send_bench.cpp")
    # The layer's libsrtp2 itself for the comparison with its own AES-GCM.
    target_link_libraries(rtc_send_bench PRIVATE tvrtc_loopback benchmark::benchmark tvrtc_private_srtp)
    target_include_directories(rtc_send_bench PRIVATE "${CMAKE_SOURCE_DIR}/rtc/tests")  # the tests' libsrtp2 policy
endif()
