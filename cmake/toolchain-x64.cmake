# Cross build of the x64 firmware image: Debian's clang and lld-link, straight to PE/COFF.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--target=x86_64-unknown-windows -fuse-ld=lld -nostdlib")
# No run-time library exists to link a test program with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
