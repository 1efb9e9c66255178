# The environment every test and every program a test starts runs in
# (fixtures::ProgramEnvironment adds the same): offscreen, no desktop user,
# the connection probe deciding by its targets alone, loopback never through
# a proxy.
set(MARLOWEN_TEST_ENVIRONMENT "QT_QPA_PLATFORM=offscreen" "SUDO_UID=" "PKEXEC_UID=" "MARLOWEN_PROBE_TARGETS_ONLY=1"
                              "no_proxy=127.0.0.1")

# Files the tests name at build time (sources, data, helper programs) as the
# Windows build reaches them under Wine, where this machine's root is drive
# Z:; empty in a native build.
set(MARLOWEN_HOST_DRIVE "")
if(WIN32 AND NOT CMAKE_HOST_WIN32)
    set(MARLOWEN_HOST_DRIVE "Z:")
endif()

# Registers one Qt Test executable with CTest. Every test runs in the
# environment above and never touches the real configuration: XDG_CONFIG_HOME
# and HOME point into the build tree.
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
        ENVIRONMENT "${MARLOWEN_TEST_ENVIRONMENT};HOME=${home};XDG_CONFIG_HOME=${home}/.config")
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
endfunction()
