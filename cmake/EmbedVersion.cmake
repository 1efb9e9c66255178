# Embeds the file version in a program. POSIX: the version information block
# that FileVersion.h reads back from any program file by scanning it. Windows:
# a VERSIONINFO resource (fixed version and the U.S. English / code page 1252
# FileVersion string), which the system's version functions read; the block
# is kept there too, as embeddedFileVersion() returns it.
if(WIN32)
    enable_language(RC)
endif()

# The resource script template, configured with the target's name and version.
# A template of its own (the marlowen program's, with its manifest) may be
# given with RC_TEMPLATE.
function(marlowen_version_resource target version template)
    string(REPLACE "." ";" fields "${version}")
    list(LENGTH fields count)
    if(NOT count EQUAL 4)
        message(FATAL_ERROR "File version '${version}' of ${target} must have four fields")
    endif()
    foreach(field IN LISTS fields)
        if(NOT field MATCHES "^[0-9]+$" OR field GREATER 65535)
            message(FATAL_ERROR "File version '${version}' of ${target}: each field is a number up to 65535")
        endif()
    endforeach()
    string(REPLACE "." "," MARLOWEN_RC_VERSION_COMMAS "${version}")
    set(MARLOWEN_RC_VERSION "${version}")
    set(MARLOWEN_RC_TARGET "${target}")
    string(MAKE_C_IDENTIFIER "${target}" ident)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${ident}_version.rc")
    configure_file("${template}" "${out}" @ONLY)
    target_sources(${target} PRIVATE "${out}")
endfunction()

function(marlowen_embed_version target version)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "RC_TEMPLATE" "")
    string(MAKE_C_IDENTIFIER "${target}" ident)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${ident}_version_stamp.cpp")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version_stamp.cpp.in" "${out}" @ONLY)
    target_sources(${target} PRIVATE "${out}")
    if(WIN32)
        if(NOT arg_RC_TEMPLATE)
            set(arg_RC_TEMPLATE "${PROJECT_SOURCE_DIR}/cmake/version.rc.in")
        endif()
        marlowen_version_resource(${target} "${version}" "${arg_RC_TEMPLATE}")
    endif()
endfunction()
