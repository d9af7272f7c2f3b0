# 64-bit ARM (Raspberry Pi 3, 4 and 5 with a 64-bit system).
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(INVERTER_DEB_ARCH arm64)
set(INVERTER_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(INVERTER_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
