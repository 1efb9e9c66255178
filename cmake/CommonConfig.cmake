# Settings every target of the project links: language level, warnings, Qt defines.
add_library(marlowen_common INTERFACE)
target_compile_features(marlowen_common INTERFACE cxx_std_20)
if(MSVC)
    target_compile_options(marlowen_common INTERFACE /W4)
else()
    target_compile_options(marlowen_common INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                     -Wno-sign-conversion)
endif()
if(WIN32)
    target_compile_definitions(marlowen_common INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
endif()
target_compile_definitions(marlowen_common INTERFACE QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII
                                                     QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
