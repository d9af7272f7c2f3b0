# The dongle's 16-byte key mask is a build setting: the key exchange XORs the key material the
# dongle hands out with it. Users set their own dongle's mask with -DDONGLE_KEY_MASK=<32 hex digits>.
set(DONGLE_KEY_MASK "3a7c51e9b2d4086f9e13c7a5d0b6482f" CACHE STRING
    "The dongle's 16-byte key mask, as 32 hexadecimal digits")
if(NOT DONGLE_KEY_MASK MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "DONGLE_KEY_MASK must be 32 hexadecimal digits, got '${DONGLE_KEY_MASK}'")
endif()
string(LENGTH "${DONGLE_KEY_MASK}" _mask_len)
if(NOT _mask_len EQUAL 32)
  message(FATAL_ERROR "DONGLE_KEY_MASK must be 32 hexadecimal digits (16 bytes), got ${_mask_len} digits")
endif()
# As a C++ initializer list: 0x3a, 0x7c, ...
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," DONGLE_KEY_MASK_BYTES "${DONGLE_KEY_MASK}")
string(REGEX REPLACE ",$" "" DONGLE_KEY_MASK_BYTES "${DONGLE_KEY_MASK_BYTES}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/key_mask.h.in ${CMAKE_BINARY_DIR}/generated/dongle/key_mask.h @ONLY)
set(GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
