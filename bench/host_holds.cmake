# How long the built bundle holds an outside host's message loop, and how long its unload takes, in
# the scenarios of a new user's first minutes (working network, offline, every name lookup hanging),
# beside an idle host's own holds. A JUCE host program run by hand through bench/host_holds.sh (root:
# namespaces, Xvfb, the mock service at the built-in address; nothing leaves the machine). It shares
# the hosted window test's host support and JUCE build (tv_hosted_support), so it is built with the
# tests.
find_package(X11)
if(X11_FOUND AND X11_Xtst_FOUND AND TARGET TorvelVey_VST3 AND TARGET tv_hosted_support)
    juce_add_console_app(tv_host_holds_bench PRODUCT_NAME "TvHostHoldsBench")
    target_sources(tv_host_holds_bench PRIVATE "${CMAKE_CURRENT_LIST_DIR}/host_holds_bench.cpp")
    target_link_libraries(tv_host_holds_bench PRIVATE tv_hosted_support)
    set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/host_holds_bench.cpp"
        DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Wno-unused-parameter")
    add_dependencies(tv_host_holds_bench TorvelVey_VST3)
endif()
