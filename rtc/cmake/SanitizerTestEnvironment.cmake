# The sanitizer options every test of a sanitizer tree runs with, set on the tests themselves, so
# that a plain `ctest` in such a tree gives the verdict CI gives.

# Sets out to the one environment entry a test runs with in this tree (empty without a sanitizer).
# One entry, so that it also passes through gtest_discover_tests' PROPERTIES, which split lists.
# (AddressSanitizer looks for leaks by default on Linux.)
function(tv_sanitizer_environment out)
    if(TV_SANITIZER STREQUAL "thread")
        # The one suppression: libglib's own calls (see the file).
        get_filename_component(suppressions "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/tsan_glib.supp" ABSOLUTE)
        set(entry "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${suppressions}")
    elseif(TV_SANITIZER STREQUAL "address")
        set(entry "UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1")
    else()
        set(entry "")
    endif()
    set(${out} "${entry}" PARENT_SCOPE)
endfunction()

# Sets out to the environment change a test runs with in this tree (empty without one), as an
# ENVIRONMENT_MODIFICATION entry: a second ENVIRONMENT entry would not pass through
# gtest_discover_tests' PROPERTIES. In a ThreadSanitizer tree GLib's slice allocator hands its
# blocks to malloc and free, so ThreadSanitizer sees GLib's memory freed and reused (libnice
# allocates its sockets, agents and messages from slices): a lock or an object at a reused address
# then starts afresh instead of inheriting the order of the one that lived there before.
function(tv_sanitizer_environment_change out)
    if(TV_SANITIZER STREQUAL "thread")
        set(${out} "G_SLICE=set:always-malloc" PARENT_SCOPE)
    else()
        set(${out} "" PARENT_SCOPE)
    endif()
endfunction()

# Call it for each test program, and for each program a test starts that may use libnice: in a
# ThreadSanitizer tree it links GLib's mutex calls in as ThreadSanitizer should see them.
function(tv_sanitizer_test_program target)
    if(TARGET tvrtc_tsan_glib_locks)
        target_link_libraries(${target} PRIVATE tvrtc_tsan_glib_locks)
    endif()
endfunction()

# Call it last in each CMakeLists.txt that adds tests: it covers the tests of that directory (before
# CMake 3.28 a test's properties can be set only there).
function(tv_sanitizer_test_environment)
    set_property(DIRECTORY PROPERTY TV_SANITIZER_ENVIRONMENT_SET TRUE)
    tv_sanitizer_environment(entry)
    tv_sanitizer_environment_change(change)
    if(NOT entry)
        return()
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        set_property(TEST "${test}" APPEND PROPERTY ENVIRONMENT "${entry}")
        if(change)
            set_property(TEST "${test}" APPEND PROPERTY ENVIRONMENT_MODIFICATION "${change}")
        endif()
    endforeach()
endfunction()

# Fails the configuration when a directory under dir adds tests but never called the function above.
function(tv_check_sanitizer_test_environment dir)
    get_property(tests DIRECTORY "${dir}" PROPERTY TESTS)
    get_property(set DIRECTORY "${dir}" PROPERTY TV_SANITIZER_ENVIRONMENT_SET)
    if(tests AND NOT set)
        message(FATAL_ERROR "${dir} adds tests without tv_sanitizer_test_environment() at its end")
    endif()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tv_check_sanitizer_test_environment("${subdir}")
    endforeach()
endfunction()
