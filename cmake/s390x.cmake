# A big-endian build for s390x, with clang and Debian's s390x cross
# libraries, run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR): the
# whole suite where the host's byte order is the other one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET s390x-linux-gnu)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET s390x-linux-gnu)
# Static, so that the launcher needs no s390x libraries to start a program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "--ld-path=/usr/bin/s390x-linux-gnu-ld -static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# libcrypto for s390x, from Debian's own libssl-dev for s390x unpacked into
# ORV_S390X_SYSROOT (.ci/s390x fetches it there), linked in as the rest is.
set(ORV_S390X_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/s390x-sysroot" CACHE PATH
    "Debian's libssl-dev for s390x, unpacked (dpkg-deb -x)")
set(OPENSSL_INCLUDE_DIR "${ORV_S390X_SYSROOT}/usr/include" CACHE PATH "")
set(OPENSSL_CRYPTO_LIBRARY "${ORV_S390X_SYSROOT}/usr/lib/s390x-linux-gnu/libcrypto.a" CACHE
    FILEPATH "")
# Where the package keeps the headers that differ by machine.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ORV_S390X_SYSROOT}/usr/include/s390x-linux-gnu")
