// The index file: scrambling, header and block table; the tree section goes
// to the file tree.
#include "FileIndex.h"

#include <new>

#include <stdlib.h>
#include <string.h>

#include "QZFailLog.h"
#include "QZPlatform.h"
#include "XOs.h"

#define QZ_THIS_FILE "FileIndex.cpp"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the index file is read in place as little-endian"
#endif

// One 256-byte run of the scrambling key (byte i is i), as words.
struct XScrambleKey
{
    uint64_t uWords[32];
    constexpr XScrambleKey() : uWords()
    {
        for (int i = 0; i < 32; ++i)
        {
            for (int j = 0; j < 8; ++j)
                uWords[i] |= (uint64_t)(8 * i + j) << (8 * j);
        }
    }
};
static constexpr XScrambleKey s_ScrambleKey;

XFileIndex::XFileIndex()
{
}

XFileIndex::~XFileIndex()
{
}

int XFileIndex::Load(const QZWCHAR* pszIndexFile)
{
    QZ_FUNCTION("XFileIndex::Load");
    int nResult = 0;
    int nRetCode = 0;
    FILE* pFile = nullptr;
    uint64_t uFileSize = 0;
    uint32_t uFileLen = 0;
    unsigned char* pbyBuffer = nullptr;

    pFile = XOsOpenFile(pszIndexFile, "rb");
    if (!pFile)
        goto Exit0;  // the caller logs its own check

    // A size of 4 GiB or more would be cut to 32 bits and load a prefix.
    nRetCode = QZ_GetFileSize(&uFileSize, pFile) && uFileSize <= UINT32_MAX;
    QZLOG_PROCESS_ERROR(nRetCode);
    uFileLen = (uint32_t)uFileSize;

    // Never ask for 0 bytes: an empty file is to fail at the read.
    pbyBuffer = (unsigned char*)malloc(uFileLen ? uFileLen : 1);
    QZLOG_PROCESS_ERROR(pbyBuffer);

    nRetCode = (int)fread(pbyBuffer, uFileLen, 1, pFile);
    QZLOG_PROCESS_ERROR(nRetCode == 1);

    nRetCode = LoadFromMemory(pbyBuffer, uFileLen);
    if (!nRetCode)
        goto Exit0;  // logged there

    nResult = 1;
Exit0:
    free(pbyBuffer);
    if (pFile)
        fclose(pFile);
    return nResult;
}

int XFileIndex::LoadFromMemory(unsigned char* pbyBuffer, uint32_t uLength)
{
    QZ_FUNCTION_AS("XFileIndex::Load");
    int nResult = 0;
    int nRetCode = 0;
    uint32_t uLeftDataLen = uLength;
    const XIndexFileHeader* pFileHeader = (const XIndexFileHeader*)pbyBuffer;
    const unsigned char* pbyPos = nullptr;

    // Each byte is stored XOR-ed with the low 8 bits of its offset: whole
    // runs of 256 bytes eight at a time, then the rest.
    uint32_t uOffset = 0;
    for (; uLength - uOffset >= 256; uOffset += 256)
    {
        for (int i = 0; i < 32; ++i)
        {
            uint64_t uWord;
            memcpy(&uWord, pbyBuffer + uOffset + 8 * i, 8);
            uWord ^= s_ScrambleKey.uWords[i];
            memcpy(pbyBuffer + uOffset + 8 * i, &uWord, 8);
        }
    }
    for (; uOffset < uLength; ++uOffset)
        pbyBuffer[uOffset] ^= (unsigned char)uOffset;

    QZLOG_PROCESS_ERROR(uLeftDataLen >= sizeof(XIndexFileHeader));
    QZLOG_PROCESS_ERROR(pFileHeader->nVersion == INDEX_FILE_VERSION);
    QZLOG_PROCESS_ERROR(pFileHeader->nBlockCount >= 0);

    // A hostile file can ask for more memory than a 32-bit game has: running
    // out fails the load instead of throwing into the host.
    try
    {
        pbyPos = LoadBlockTable(pFileHeader->nBlockCount, pbyBuffer + sizeof(XIndexFileHeader),
                                uLeftDataLen - (uint32_t)sizeof(XIndexFileHeader));
    }
    catch (const std::bad_alloc&)
    {
        pbyPos = nullptr;
    }
    QZLOG_PROCESS_ERROR(pbyPos);

    try
    {
        nRetCode = m_RootFolder.Load(pbyPos, (size_t)(pbyBuffer + uLength - pbyPos));
    }
    catch (const std::bad_alloc&)
    {
        nRetCode = 0;
    }
    QZLOG_PROCESS_ERROR(nRetCode);

    nResult = 1;
Exit0:
    return nResult;
}

const unsigned char* XFileIndex::LoadBlockTable(int32_t nBlockCount, const unsigned char* pbyData, uint32_t uDataLen)
{
    QZ_FUNCTION("XFileIndex::LoadBlockTable");
    const unsigned char* pbyResult = nullptr;
    uint64_t uBlockDataLen = 0;
    XIndexBlock Block;

    QZLOG_PROCESS_ERROR(nBlockCount >= 0);

    // In 64 bits, so that no count wraps into a small table.
    uBlockDataLen = (uint64_t)nBlockCount * sizeof(XIndexBlock);
    QZLOG_PROCESS_ERROR(uDataLen >= uBlockDataLen);

    m_BlockTable.clear();
    m_BlockTable.reserve((size_t)nBlockCount);
    for (int32_t i = 0; i < nBlockCount; ++i)
    {
        memcpy(&Block.uStamp, pbyData + (size_t)i * 8, 4);
        memcpy(&Block.uCrc, pbyData + (size_t)i * 8 + 4, 4);
        m_BlockTable.push_back(Block);
    }

    pbyResult = pbyData + (size_t)uBlockDataLen;
Exit0:
    return pbyResult;
}
