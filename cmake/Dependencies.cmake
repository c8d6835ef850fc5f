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
