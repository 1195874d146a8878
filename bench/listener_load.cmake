# Many listeners announced at once: threads, descriptors, memory and message-thread holds of one
# session against the local mock service. A plain program, run by hand:
# build/bench/tv_listener_load_bench [seconds per scenario].
if(TARGET tvrtc AND TARGET tv_mock_signaling)
    add_executable(tv_listener_load_bench "${CMAKE_CURRENT_LIST_DIR}/listener_load_bench.cpp")
    target_include_directories(tv_listener_load_bench PRIVATE $<TARGET_PROPERTY:TorvelVey,INCLUDE_DIRECTORIES>)
    target_link_libraries(tv_listener_load_bench PRIVATE TorvelVey tvrtc tv_mock_signaling)
endif()
