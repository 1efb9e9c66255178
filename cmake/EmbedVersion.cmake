# Embeds the version information block that FileVersion.h reads back from any
# program file on POSIX. On Windows the same value feeds the version resource.
function(marlowen_embed_version target version)
    string(MAKE_C_IDENTIFIER "${target}" ident)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${ident}_version_stamp.cpp")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version_stamp.cpp.in" "${out}" @ONLY)
    target_sources(${target} PRIVATE "${out}")
endfunction()
