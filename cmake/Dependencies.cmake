# Dependencies come from Debian's packages (scripts/setup installs them); nothing is copied into
# the tree.

include(GoogleTest)

# GoogleTest: Debian ships the source tree; each build compiles it for itself.
set(QS_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${QS_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT QS_WINDOWS AND QS_SANITIZE)
    foreach(t gtest gtest_main gmock gmock_main)
        target_compile_options(${t} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    endforeach()
endif()
add_library(qs_gtest_main INTERFACE)
target_link_libraries(qs_gtest_main INTERFACE gmock gtest_main)

# libgcrypt: statically linked in both builds.
find_path(QS_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(QS_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
find_library(QS_GPGERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
add_library(qs_gcrypt INTERFACE)
target_include_directories(qs_gcrypt SYSTEM INTERFACE ${QS_GCRYPT_INCLUDE})
target_link_libraries(qs_gcrypt INTERFACE ${QS_GCRYPT_LIB} ${QS_GPGERROR_LIB})
if(QS_WINDOWS)
    target_link_libraries(qs_gcrypt INTERFACE ws2_32)
endif()

# qrcodegen: Debian's library natively; for Windows its C source, which scripts/setup fetches from
# Debian's source package into build/third_party. Both builds include <qrcodegen/qrcodegen.h>.
if(QS_WINDOWS)
    set(QS_QRCODEGEN_SOURCE ${CMAKE_SOURCE_DIR}/build/third_party/qrcodegen/c
        CACHE PATH "qrcodegen's C source folder")
    if(NOT EXISTS ${QS_QRCODEGEN_SOURCE}/qrcodegen.c)
        message(FATAL_ERROR "qrcodegen source missing in ${QS_QRCODEGEN_SOURCE}: run scripts/setup")
    endif()
    set(_qs_qr_include ${CMAKE_BINARY_DIR}/_deps/qrcodegen/include)
    configure_file(${QS_QRCODEGEN_SOURCE}/qrcodegen.h ${_qs_qr_include}/qrcodegen/qrcodegen.h
        COPYONLY)
    add_library(qs_qrcodegen STATIC ${QS_QRCODEGEN_SOURCE}/qrcodegen.c)
    target_include_directories(qs_qrcodegen SYSTEM PUBLIC ${_qs_qr_include})
else()
    find_path(QS_QRCODEGEN_INCLUDE qrcodegen/qrcodegen.h REQUIRED)
    find_library(QS_QRCODEGEN_LIB NAMES libqrcodegen.a qrcodegen REQUIRED)
    add_library(qs_qrcodegen INTERFACE)
    target_include_directories(qs_qrcodegen SYSTEM INTERFACE ${QS_QRCODEGEN_INCLUDE})
    target_link_libraries(qs_qrcodegen INTERFACE ${QS_QRCODEGEN_LIB})
endif()
