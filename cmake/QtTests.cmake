# Registers one Qt Test executable with CTest. Every test runs offscreen and
# never touches the real configuration: XDG_CONFIG_HOME and HOME point into
# the build tree and the desktop-user variables are cleared.
function(marlowen_add_qt_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS} marlowen_common)
    # Tests spell their many expected texts as plain literals.
    target_compile_options(${name} PRIVATE -UQT_NO_CAST_FROM_ASCII)
    add_test(NAME ${name} COMMAND ${name})
    set(home "${CMAKE_BINARY_DIR}/test-home/${name}")
    file(MAKE_DIRECTORY "${home}")
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${home};XDG_CONFIG_HOME=${home}/.config;SUDO_UID=;PKEXEC_UID=;MARLOWEN_PROBE_TARGETS_ONLY=1")
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
endfunction()
