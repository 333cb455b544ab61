# SPDX-License-Identifier: MIT
# Cross-building for 32-bit x86 with Debian's g++-i686-linux-gnu.
#
# CTest runs what it builds through the target's own dynamic loader, with the
# target's libraries: an x86-64 kernel runs 32-bit code natively. qemu-i386
# is not used, since in Debian 12 (qemu 7.2) a guest that calls fork() hangs
# there, and the death tests fork.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/i686-linux-gnu/lib/ld-linux.so.2;--library-path;/usr/i686-linux-gnu/lib)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
