# Build rules shared by every folder.
#
# One tree, two builds: the Windows build compiles everything but the native stand-ins; the native
# build compiles only the portable files. Glue files end in _win.cpp (tests of glue in
# _win_test.cpp) and resource scripts end in .rc; the native build leaves them out, so a portable
# file that reaches for a Windows header fails there at once. The few primitives that need the
# platform (random bytes, a flushed file) have a Windows file and a native stand-in ending in
# _native.cpp, which the Windows build leaves out.

option(QS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(QS_WIN_ONLY_REGEX "(_win(_test)?\\.(c|cpp|h)|\\.rc)$")
set(QS_NATIVE_ONLY_REGEX "_native(_test)?\\.(c|cpp|h)$")

add_library(qs_build_flags INTERFACE)
target_compile_options(qs_build_flags INTERFACE
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra>
    $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>)
if(QS_WINDOWS)
    target_compile_definitions(qs_build_flags INTERFACE
        UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
    target_link_options(qs_build_flags INTERFACE -static)
    # windres reads UTF-8 resource scripts (string tables in ten languages).
    set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001" CACHE STRING "" FORCE)
else()
    target_compile_definitions(qs_build_flags INTERFACE QS_NATIVE=1)
    if(QS_SANITIZE)
        target_compile_options(qs_build_flags INTERFACE
            -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
        target_link_options(qs_build_flags INTERFACE -fsanitize=address,undefined)
    endif()
endif()

# Keeps the sources that belong to this build.
function(qs_filter_sources out)
    set(kept)
    foreach(src ${ARGN})
        if(QS_WINDOWS AND src MATCHES "${QS_NATIVE_ONLY_REGEX}")
            continue()
        endif()
        if(NOT QS_WINDOWS AND src MATCHES "${QS_WIN_ONLY_REGEX}")
            continue()
        endif()
        list(APPEND kept ${src})
    endforeach()
    set(${out} ${kept} PARENT_SCOPE)
endfunction()

# qs_library(name SOURCES ... [DEPS ...] [WIN_DEPS ...])
# A static library. WIN_DEPS are linked in the Windows build only (system import libraries).
function(qs_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;WIN_DEPS" ${ARGN})
    qs_filter_sources(srcs ${A_SOURCES})
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC qs_build_flags ${A_DEPS})
    if(QS_WINDOWS AND A_WIN_DEPS)
        target_link_libraries(${name} PUBLIC ${A_WIN_DEPS})
    endif()
endfunction()

# qs_program(name SOURCES ... [DEPS ...] [WIN_DEPS ...] [WINDOWS_ONLY] [GUI])
function(qs_program name)
    cmake_parse_arguments(A "WINDOWS_ONLY;GUI" "" "SOURCES;DEPS;WIN_DEPS" ${ARGN})
    if(A_WINDOWS_ONLY AND NOT QS_WINDOWS)
        return()
    endif()
    qs_filter_sources(srcs ${A_SOURCES})
    add_executable(${name} ${srcs})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE qs_build_flags ${A_DEPS})
    if(QS_WINDOWS AND A_WIN_DEPS)
        target_link_libraries(${name} PRIVATE ${A_WIN_DEPS})
    endif()
    if(QS_WINDOWS AND A_GUI)
        target_link_options(${name} PRIVATE -mwindows)
    endif()
endfunction()

# qs_test(name SOURCES ... [DEPS ...] [WIN_DEPS ...] [WINDOWS_ONLY] [LABELS ...] [TIMEOUT s]
#         [RESOURCE_LOCK name])
# One GoogleTest program per library. Natively each case is its own ctest test; under Wine a
# process start costs up to a second or two, so the whole program is one ctest test there.
# RESOURCE_LOCK desktop: the Wine test moves the cursor, injects input or needs the foreground
# window, so it never runs beside another such test on the shared display.
function(qs_test name)
    cmake_parse_arguments(A "WINDOWS_ONLY" "TIMEOUT" "SOURCES;DEPS;WIN_DEPS;LABELS;RESOURCE_LOCK"
                          ${ARGN})
    if(A_WINDOWS_ONLY AND NOT QS_WINDOWS)
        return()
    endif()
    qs_filter_sources(srcs ${A_SOURCES})
    if(NOT srcs)
        return()
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_executable(${name} ${srcs})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE qs_build_flags ${A_DEPS} qs_gtest_main)
    if(QS_WINDOWS AND A_WIN_DEPS)
        target_link_libraries(${name} PRIVATE ${A_WIN_DEPS})
    endif()
    if(QS_WINDOWS)
        add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "wine;${A_LABELS}")
        if(A_RESOURCE_LOCK)
            set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
        endif()
    else()
        gtest_discover_tests(${name}
            DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "native;${A_LABELS}")
    endif()
endfunction()

# qs_stream_picture_check(name RECORDING file SETUP test)
# Windows build: after `test` wrote `file` (what a device received), the native build's
# qs_stream_png decodes it and checks that the last picture is the runner's test picture.
# scripts/test builds the native build first.
set(QS_NATIVE_BIN ${CMAKE_SOURCE_DIR}/build/native/bin CACHE PATH
    "The native build's programs, for the stream checks")
function(qs_stream_picture_check name)
    cmake_parse_arguments(A "" "RECORDING;SETUP" "" ${ARGN})
    if(NOT QS_WINDOWS)
        return()
    endif()
    set_property(TEST ${A_SETUP} APPEND PROPERTY FIXTURES_SETUP ${name})
    get_filename_component(stem ${A_RECORDING} NAME_WE)
    add_test(NAME ${name}
        COMMAND ${QS_NATIVE_BIN}/qs_stream_png ${A_RECORDING} ${stem}.png --expect-test-picture)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${name} LABELS wine)
endfunction()
