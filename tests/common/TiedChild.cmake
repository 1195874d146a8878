# tv_tied_child: how tests start programs that end with them (TiedChild.h). One small library for
# every test program: the WebRTC layer's tests (rtc/CMakeLists.txt), the mock service's fixture
# (tests/mock_signaling, also built on its own) and the rest of the tests each include this file.
include_guard(GLOBAL)

add_library(tv_tied_child STATIC "${CMAKE_CURRENT_LIST_DIR}/TiedChild.cpp")
target_include_directories(tv_tied_child PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_compile_features(tv_tied_child PUBLIC cxx_std_17)
target_compile_options(tv_tied_child PRIVATE -Wall -Wextra $<$<CONFIG:RelWithDebInfo>:-Og>)
set_target_properties(tv_tied_child PROPERTIES POSITION_INDEPENDENT_CODE ON)
