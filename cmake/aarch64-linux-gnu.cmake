# Cross-building for 64-bit ARM Linux with Debian's cross compiler and the
# :arm64 library packages (multiarch, under /usr/lib/aarch64-linux-gnu).
# Test programs run under qemu-user, test discovery included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The loader and C library are the cross compiler's. The :arm64 packages bring
# a second C library, which the loader would find first through the system's
# library cache; a loader and a C library of different builds hang at the first
# thread, so the cross root's library directory goes first.
set(DD_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
# DD_TEST_EMULATOR tells the tests that fork a threaded process to skip: the
# emulator cannot do that.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${DD_AARCH64_SYSROOT} -E LD_LIBRARY_PATH=${DD_AARCH64_SYSROOT}/lib
    -E DD_TEST_EMULATOR=qemu-user)

# Programs (compilers, tools) from the build machine; libraries and headers of
# the target from the cross root first, then the multiarch tree.
set(CMAKE_FIND_ROOT_PATH ${DD_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
