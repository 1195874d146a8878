# tv_add_juce_library(<name> MODULES <juce::module...> [DEFINITIONS ...] [PRIVATE_DEFINITIONS ...])
#
# One static library holding the code of the given JUCE modules, compiled once with one configuration.
# Linking a JUCE module target directly compiles the module's code again in every program that links
# it; a program links this library instead and gets the modules' headers and definitions (and their
# system libraries at link time) without their sources. DEFINITIONS are the configuration every user
# shares (JUCE_USE_CURL=0, ...); PRIVATE_DEFINITIONS reach only the module code (a plug-in's
# JucePlugin_* settings, which the wrapper targets must not see twice).
function(tv_add_juce_library name)
    cmake_parse_arguments(J "" "" "MODULES;DEFINITIONS;PRIVATE_DEFINITIONS" ${ARGN})
    add_library(${name} STATIC)
    target_link_libraries(${name} PRIVATE ${J_MODULES} PUBLIC juce::juce_recommended_config_flags)
    target_compile_definitions(${name} PUBLIC ${J_DEFINITIONS} PRIVATE ${J_PRIVATE_DEFINITIONS})
    # Debian's JUCE reads PNG and JPEG with the system's libraries, which JUCE links to each target
    # it makes; this library's users must link them after it.
    if(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
        target_link_libraries(${name} PRIVATE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    endif()
    foreach(module IN LISTS J_MODULES)
        string(REGEX REPLACE "^juce::" "" module "${module}")
        target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${module},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
endfunction()
