# The Windows side of the tree, cross-built with mingw-w64 (posix threads) against the prefix of
# scripts/win64/build-deps.sh: Qt for Windows, libsodium, OpenSSL, gRPC and protobuf. Configured by
# scripts/build-windows.sh, which passes the prefix and Qt's toolchain file.
if(NOT QUILLORY_WIN64_PREFIX OR NOT IS_DIRECTORY "${QUILLORY_WIN64_PREFIX}/lib/cmake/Qt6")
    message(FATAL_ERROR "The Windows build needs -DQUILLORY_WIN64_PREFIX=<the Windows libraries' "
        "prefix> (scripts/build-windows.sh finds it; scripts/win64/build-deps.sh builds it)")
endif()

# pkg-config (libsodium) sees the prefix's .pc files alone, relocated to where the prefix lies now.
set(ENV{PKG_CONFIG_LIBDIR} "${QUILLORY_WIN64_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --define-prefix)

# The code generators run on the build machine: Debian's protoc and gRPC plug-in, the same
# versions as the prefix's libraries.
find_program(QUILLORY_HOST_PROTOC protoc REQUIRED)
find_program(QUILLORY_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Our DLLs are named as the targets are (quillory_engine.dll), without mingw's "lib".
set(CMAKE_SHARED_LIBRARY_PREFIX "")
