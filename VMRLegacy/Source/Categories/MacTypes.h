#pragma once
// The classic Mac scalar types that QuickTime-facing code passes around.

#include <cstdint>

using OSType = uint32_t;   // four-character code, first character in the high byte
using OSStatus = int32_t;  // 0 is success
using Handle = char**;     // relocatable block: a pointer to the block's pointer

// Byte orders of raw integers and counted-string length fields. Any value other than
// kByteOrderBigEndian reads as little-endian.
enum : int {
    kByteOrderUnknown = 0,
    kByteOrderLittleEndian = 1,
    kByteOrderBigEndian = 2,
};
