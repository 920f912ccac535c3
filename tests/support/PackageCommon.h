// Shared by the package tests and their child processes: file names,
// lengths, contents and stamps that both sides derive from (file id,
// version) alone, so a checker can tell which version it reads back.
#ifndef PACKAGECOMMON_H
#define PACKAGECOMMON_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "QZTypes.h"
#include "TestText.h"

inline uint64_t PkMix(uint64_t u)
{
    u += 0x9E3779B97F4A7C15ull;
    u = (u ^ (u >> 30)) * 0xBF58476D1CE4E5B9ull;
    u = (u ^ (u >> 27)) * 0x94D049BB133111EBull;
    return u ^ (u >> 31);
}

// "d/f07.bin"
inline XWString PkName(int nId)
{
    char szName[32];
    snprintf(szName, sizeof(szName), "d/f%02d.bin", nId);
    return Widen(szName);
}

// -1 when the name is not one of ours.
inline int PkIdOf(const XWString& strName)
{
    std::string str = Narrow(strName);
    int nId = -1;
    char cTail = 0;
    if (sscanf(str.c_str(), "d/f%d.bi%c", &nId, &cTail) != 2 || cTail != 'n' || PkName(nId) != strName)
        return -1;
    return nId;
}

// Mostly small, now and then empty or large, so writes and saves take
// varying time.
inline uint32_t PkLength(int nId, uint64_t uVersion)
{
    uint64_t uHash = PkMix(((uint64_t)nId << 48) ^ uVersion);
    switch (uHash % 16)
    {
    case 0:
        return 0;
    case 1:
    case 2:
        return (uint32_t)(256 * 1024 + (uHash >> 8) % (256 * 1024));
    default:
        return (uint32_t)((uHash >> 8) % (48 * 1024));
    }
}

inline void PkContent(int nId, uint64_t uVersion, std::vector<unsigned char>* pData)
{
    uint32_t uLength = PkLength(nId, uVersion);
    uint64_t uState = PkMix(((uint64_t)nId << 40) ^ (uVersion * 31 + 7));
    pData->resize(uLength);
    for (uint32_t i = 0; i < uLength; i += 8)
    {
        uState = PkMix(uState);
        for (uint32_t j = 0; j < 8 && i + j < uLength; ++j)
            (*pData)[i + j] = (unsigned char)(uState >> (8 * j));
    }
}

// All 64 bits are used, so a stamp cut to 32 bits would show.
inline uint64_t PkStamp(uint64_t uVersion)
{
    return 0xA500000000000000ull | uVersion;
}

inline uint64_t PkVersionOf(uint64_t uStamp)
{
    return (uStamp & 0xFF00000000000000ull) == 0xA500000000000000ull ? (uStamp & 0x00FFFFFFFFFFFFFFull) : 0;
}

#endif
