// File contents of the tests that kill a child mid-download: bytes that
// tell one file, or one version, from another, and their checksum.
#ifndef TESTCONTENT_H
#define TESTCONTENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "QZPlatform.h"

// uSize pseudo-random bytes, the same for the same seed.
inline std::string NoiseBytes(size_t uSize, uint32_t uSeed)
{
    std::string strData(uSize, '\0');
    uint32_t uState = uSeed;
    for (char& c : strData)
    {
        uState = uState * 1664525u + 1013904223u;
        c = (char)(uState >> 24);
    }
    return strData;
}

inline uint32_t Crc(const std::string& strData)
{
    return QZ_CRC32(0, strData.data(), (unsigned int)strData.size());
}

#endif
