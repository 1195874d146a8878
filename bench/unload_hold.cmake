# How long the processor's destruction (the host's unload) takes while the service holds a request,
# against the local mock service. A plain program, run by hand: build/bench/tv_unload_hold_bench.
# Needs the tests' mock service.
if(TARGET tv_mock_signaling)
    add_executable(tv_unload_hold_bench "${CMAKE_CURRENT_LIST_DIR}/unload_hold_bench.cpp")
    target_include_directories(tv_unload_hold_bench PRIVATE $<TARGET_PROPERTY:TorvelVey,INCLUDE_DIRECTORIES>)
    target_link_libraries(tv_unload_hold_bench PRIVATE TorvelVey tv_mock_signaling)
endif()
