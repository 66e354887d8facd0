// Globally unique identifiers from the kernel's random source, laid out as
// the Windows GUID: Data1 from bytes 0-3, Data2 from 4-5, Data3 from 6-7
// (each little-endian), Data4 the bytes 8-15.
#pragma once

#include <cstdint>

namespace platform {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// A fresh random GUID; false when the random source fails.
bool CreateGuid(GUID& guid);
// The GUID whose bytes are these 16.
GUID GuidFromBytes(const uint8_t* bytes);

}  // namespace platform
