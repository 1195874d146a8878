# The WebRTC manager's broadcast thread: CPU per second of audio and queue-to-datagram delay, beside
# raw libopus encode time. A plain program (real-time pacing), run by hand: build/bench/tv_webrtc_bench.
if(TARGET tvrtc)
    add_executable(tv_webrtc_bench "${CMAKE_CURRENT_LIST_DIR}/webrtc_bench.cpp")
    target_include_directories(tv_webrtc_bench PRIVATE $<TARGET_PROPERTY:TorvelVey,INCLUDE_DIRECTORIES>)
    target_link_libraries(tv_webrtc_bench PRIVATE TorvelVey tvrtc)
endif()
