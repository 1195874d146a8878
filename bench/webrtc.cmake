# The streaming road (encoding thread, broadcast thread, network thread, whole process) with 1 and 8
# listeners answered in another process, Track::send beside a bare sendto, and raw libopus, all in
# one run over several rounds. A plain program (real-time pacing), run by hand:
# taskset -c <core> build/bench/tv_webrtc_bench [seconds] [rounds] [answerers' core] [busy].
if(TARGET tvrtc)
    add_executable(tv_webrtc_bench
        "${CMAKE_CURRENT_LIST_DIR}/webrtc_bench.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/answerer_process.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/idle_fillers.cpp")
    target_include_directories(tv_webrtc_bench PRIVATE $<TARGET_PROPERTY:TorvelVey,INCLUDE_DIRECTORIES>)
    target_link_libraries(tv_webrtc_bench PRIVATE TorvelVey tvrtc_loopback)
endif()
