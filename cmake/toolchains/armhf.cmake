# 32-bit ARM with hardware floating point (Raspberry Pi 2 and later with a 32-bit system).
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(INVERTER_DEB_ARCH armhf)
set(INVERTER_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(INVERTER_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes at every std::map iterator passed by value that its ABI for this changed in GCC 7.1;
# nothing here links code built before that.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
