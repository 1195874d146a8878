# The send path of our WebRTC layer; needs no JUCE.
if(TARGET tvrtc)
    add_executable(rtc_send_bench "${CMAKE_CURRENT_LIST_DIR}/rtc_send_bench.cpp")
    # libsrtp2 itself for the comparison with its own AES-GCM.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(TV_BENCH_SRTP REQUIRED IMPORTED_TARGET libsrtp2)
    target_link_libraries(rtc_send_bench PRIVATE tvrtc_loopback benchmark::benchmark PkgConfig::TV_BENCH_SRTP)
    target_include_directories(rtc_send_bench PRIVATE "${CMAKE_SOURCE_DIR}/rtc/tests")  # the tests' libsrtp2 policy
endif()
