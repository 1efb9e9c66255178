# The layers of the program and the links allowed between its libraries.
# marlowen_check_layers() runs at the end of the top-level CMakeLists.txt and
# stops the configure when a library links one of ours that is not on its
# line, when a lower library links a widget module, or when a file of the
# transfer library other than the catalogue writer includes a store header.
#
#   system        the OS seam and the Qt-level utilities
#   app           process values, settings, activity log, update files (QtCore)
#   store         catalogue tables, data module, databases
#   transfer      folder scanner, clients, probe (the store for the catalogue writer only)
#   rtf           RTF reader and writer
#   ui            the dialog service
#   progress      status bar, progress bar
#   releasenotes  the release notes of a run
#   history       the history viewer
#   wizard        the main window, Preferences, the run
#
# marlowen_common (compile settings) may be linked by anything.

set(MARLOWEN_LAYER_LINKS_system "")
set(MARLOWEN_LAYER_LINKS_app system)
set(MARLOWEN_LAYER_LINKS_store app system)
set(MARLOWEN_LAYER_LINKS_transfer store app system)
set(MARLOWEN_LAYER_LINKS_rtf app system)
set(MARLOWEN_LAYER_LINKS_ui app)
set(MARLOWEN_LAYER_LINKS_progress ui app)
set(MARLOWEN_LAYER_LINKS_releasenotes rtf ui app)
set(MARLOWEN_LAYER_LINKS_history store rtf ui app)
set(MARLOWEN_LAYER_LINKS_wizard history releasenotes progress rtf ui store transfer app system)
set(MARLOWEN_LAYERS system app store transfer rtf ui progress releasenotes history wizard)

# Libraries that stay free of widgets (and so of QtGui's windows) altogether.
set(MARLOWEN_LAYERS_WITHOUT_WIDGETS system app store transfer)
set(MARLOWEN_WIDGET_MODULES Qt6::Gui Qt6::Widgets Qt6::PrintSupport)

# The one file of src/transfer that may include store headers.
set(MARLOWEN_TRANSFER_STORE_INCLUDER CatalogueWriter.cpp)

# The libraries of ours (marlowen_<layer>) that Target links, directly.
function(_marlowen_linked_layers target out)
    set(result "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links ${target} ${property})
        if(NOT links)
            continue()
        endif()
        foreach(link IN LISTS links)
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
            if(link MATCHES "^marlowen_(.+)$" AND NOT link STREQUAL "marlowen_common")
                list(APPEND result "${CMAKE_MATCH_1}")
            elseif(link MATCHES "^Qt6::")
                list(APPEND result "${link}")
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES result)
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(marlowen_check_layers)
    set(errors "")
    foreach(layer IN LISTS MARLOWEN_LAYERS)
        if(NOT TARGET marlowen_${layer})
            continue()
        endif()
        _marlowen_linked_layers(marlowen_${layer} linked)
        foreach(link IN LISTS linked)
            if(link MATCHES "^Qt6::")
                if(layer IN_LIST MARLOWEN_LAYERS_WITHOUT_WIDGETS AND link IN_LIST MARLOWEN_WIDGET_MODULES)
                    list(APPEND errors "marlowen_${layer} links ${link}, which it must not")
                endif()
            elseif(NOT link IN_LIST MARLOWEN_LAYER_LINKS_${layer})
                set(allowed "${MARLOWEN_LAYER_LINKS_${layer}}")
                list(JOIN allowed ", " allowed)
                if(NOT allowed)
                    set(allowed "none of ours")
                endif()
                list(APPEND errors "marlowen_${layer} links marlowen_${link}, which is not on its line (allowed: ${allowed})")
            endif()
        endforeach()
    endforeach()

    # The programs beside marlowen take what they need below the window.
    foreach(tool marlowen-ktuser marlowen-sample-installer marlowen-admin)
        if(TARGET ${tool})
            _marlowen_linked_layers(${tool} linked)
            if("wizard" IN_LIST linked)
                list(APPEND errors "${tool} links marlowen_wizard, but tools stay below the window")
            endif()
        endif()
    endforeach()

    # Only the catalogue writer of the transfer library reaches into the store.
    set(store_dir "${PROJECT_SOURCE_DIR}/src/store")
    set(transfer_dir "${PROJECT_SOURCE_DIR}/src/transfer")
    if(EXISTS "${store_dir}" AND EXISTS "${transfer_dir}")
        file(GLOB store_headers RELATIVE "${store_dir}" "${store_dir}/*.h")
        file(GLOB transfer_files RELATIVE "${transfer_dir}" "${transfer_dir}/*.cpp" "${transfer_dir}/*.h")
        foreach(file IN LISTS transfer_files)
            if(file STREQUAL MARLOWEN_TRANSFER_STORE_INCLUDER)
                continue()
            endif()
            file(STRINGS "${transfer_dir}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
            foreach(line IN LISTS includes)
                string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
                get_filename_component(header_name "${header}" NAME)
                if(header_name IN_LIST store_headers)
                    list(APPEND errors
                         "src/transfer/${file} includes the store header ${header}, but only ${MARLOWEN_TRANSFER_STORE_INCLUDER} may")
                endif()
            endforeach()
        endforeach()
    endif()

    if(errors)
        list(JOIN errors "\n  " text)
        message(FATAL_ERROR "The layers are broken:\n  ${text}")
    endif()
    message(STATUS "Layers: every link points down")
endfunction()
