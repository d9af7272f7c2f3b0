# Cross builds with Debian's cross toolchains (crossbuild-essential-ARCH) and the multiarch
# libraries installed next to the native ones (scripts/install-deps --cross). Included by the
# per-architecture files beside it, which set INVERTER_DEB_ARCH, INVERTER_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and INVERTER_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${INVERTER_TRIPLET})
set(CMAKE_C_COMPILER ${INVERTER_TRIPLET}-gcc-12)
set(CMAKE_CXX_COMPILER ${INVERTER_TRIPLET}-g++-12)

# Programs the build runs are the build machine's; libraries, headers and CMake packages are the
# target's. With no sysroot, the multiarch folders (/usr/lib/${INVERTER_TRIPLET}) are where the
# target's libraries live, and CMAKE_LIBRARY_ARCHITECTURE makes find_package look there.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Development packages that Debian cannot install for a second architecture, unpacked by
# scripts/install-deps --cross.
list(APPEND CMAKE_PREFIX_PATH /opt/inverter-exporter-cross/${INVERTER_TRIPLET}/usr)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${INVERTER_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest_discover_tests at build time) run under qemu-user, with the target's
# dynamic loader and C library from the multiarch libc6:ARCH. Not with -L /usr/TRIPLET: that
# loader comes from the cross toolchain's older C library, which loads the multiarch libc.so.6
# all the same, and the two disagree about their shared state (the first thread never starts).
set(CMAKE_CROSSCOMPILING_EMULATOR ${INVERTER_QEMU})
