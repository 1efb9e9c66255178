# The library tests that also run as Windows programs under Wine, by folder
# of tests/. The MinGW tree of the whole program (MARLOWEN_WINDOWS_PREFIX)
# builds them with the target "windows-library-tests"; the native tree runs
# each folder's programs as the CTest entry windows.<folder>, through the
# peer service that starts their servers on this machine
# (tests/fixtures/peer_service.cpp). Tests that need what Wine or Windows
# lacks (root, throwaway accounts, POSIX modes) skip there, naming why.
set(MARLOWEN_WINDOWS_TEST_FOLDERS app store transfer rtf wizard)
set(MARLOWEN_WINDOWS_TESTS_app tst_activitylog tst_settingstable tst_settings tst_processstart tst_installerrunner tst_program)
set(MARLOWEN_WINDOWS_TESTS_store tst_localstore tst_historycrash tst_updateresultlog tst_remotedatabase)
set(MARLOWEN_WINDOWS_TESTS_transfer tst_scanner_local tst_scanner_sftp tst_scanner_https tst_sftpreplyreader tst_scanner_stall
    tst_connectivity tst_httpslibrary tst_resume)
set(MARLOWEN_WINDOWS_TESTS_rtf tst_rtfreader)
# The update run object, driven without the window.
set(MARLOWEN_WINDOWS_TESTS_wizard tst_updatecancel tst_updaterun)

# MinGW tree: the test programs, each folder with the DLLs and Qt plugins of
# the dependency prefix beside its programs (libcurl and libpq are loaded
# from the program's own folder only, as in the package).
function(marlowen_windows_library_test_targets)
    if(NOT WIN32 OR NOT MARLOWEN_WINDOWS_PREFIX)
        return()
    endif()
    file(GLOB dlls "${MARLOWEN_WINDOWS_PREFIX}/bin/*.dll")
    set(plugins "${MARLOWEN_WINDOWS_PREFIX}/plugins")
    add_custom_target(windows-library-tests)
    foreach(folder IN LISTS MARLOWEN_WINDOWS_TEST_FOLDERS)
        set(dir "${CMAKE_BINARY_DIR}/tests/${folder}")
        add_custom_target(windows-test-runtime-${folder}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/platforms ${dir}/sqldrivers
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} ${dir}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${plugins}/platforms/qoffscreen.dll
                    ${dir}/platforms
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${plugins}/sqldrivers/qsqlite.dll
                    ${plugins}/sqldrivers/qsqlpsql.dll ${dir}/sqldrivers
            VERBATIM)
        add_dependencies(windows-library-tests windows-test-runtime-${folder} ${MARLOWEN_WINDOWS_TESTS_${folder}})
    endforeach()
endfunction()

# Native tree: one entry per folder, in a Wine prefix of their own (made once
# per run, with the offscreen platform in its environment: Wine does not pass
# QT_QPA_PLATFORM on). They share the prefix, so they run one at a time.
function(marlowen_windows_library_test_entries)
    if(WIN32 OR MARLOWEN_PLATFORM_ONLY)
        return()
    endif()
    set(wine "")
    set(prefix "${CMAKE_BINARY_DIR}/wine-prefix-library")
    set(scripts "${PROJECT_SOURCE_DIR}/tests/system/wine")
    if(MARLOWEN_WINE AND MARLOWEN_WINESERVER AND MARLOWEN_WINDOWS_PROGRAM_DIR)
        set(wine "${MARLOWEN_WINE}")
        add_test(NAME windows.library.prefix
                 COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/make-library-prefix.sh ${MARLOWEN_WINE}
                         ${MARLOWEN_WINESERVER} ${prefix})
        add_test(NAME windows.library.prefix.cleanup COMMAND ${scripts}/stop-prefix.sh ${MARLOWEN_WINESERVER} ${prefix})
        set_tests_properties(windows.library.prefix PROPERTIES FIXTURES_SETUP wine_library_prefix TIMEOUT 300)
        set_tests_properties(windows.library.prefix.cleanup PROPERTIES FIXTURES_CLEANUP wine_library_prefix)
    endif()
    set(home "${CMAKE_BINARY_DIR}/test-home/windows-library")
    file(MAKE_DIRECTORY "${home}")
    foreach(folder IN LISTS MARLOWEN_WINDOWS_TEST_FOLDERS)
        set(programs)
        foreach(test IN LISTS MARLOWEN_WINDOWS_TESTS_${folder})
            list(APPEND programs "${MARLOWEN_WINDOWS_PROGRAM_DIR}/tests/${folder}/${test}.exe")
        endforeach()
        # Without Wine or the MinGW tree the entry skips (fails under CI=true).
        add_test(NAME windows.${folder} COMMAND marlowen-peer-service "${wine}" ${prefix} ${programs})
        set_tests_properties(windows.${folder} PROPERTIES
            TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK wine_library_prefix
            ENVIRONMENT "${MARLOWEN_TEST_ENVIRONMENT};HOME=${home};XDG_CONFIG_HOME=${home}/.config")
        if(wine)
            set_tests_properties(windows.${folder} PROPERTIES FIXTURES_REQUIRED wine_library_prefix)
        endif()
    endforeach()
    marlowen_use_postgresql(windows.store)
endfunction()
