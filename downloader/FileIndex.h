// The loaded index file: block table and file tree.
#ifndef FILEINDEX_H
#define FILEINDEX_H

#include <vector>

#include "FileTree.h"

#define INDEX_FILE_VERSION 1

#pragma pack(push, 1)
struct XIndexFileHeader
{
    int32_t nVersion;
    int32_t nBlockCount;
};
#pragma pack(pop)

struct XIndexBlock
{
    uint32_t uStamp;
    uint32_t uCrc;
};

class XFileIndex
{
public:
    XFileIndex();
    ~XFileIndex();

    // 1 when the whole file was read and parsed.
    int Load(const QZWCHAR* pszIndexFile);

    // The block of a file index, or null when the index lies outside the
    // table (INVALID_FILE_INDEX included).
    const XIndexBlock* GetBlock(int nFileIndex) const
    {
        if (nFileIndex < 0 || (size_t)nFileIndex >= m_BlockTable.size())
            return nullptr;
        return &m_BlockTable[(size_t)nFileIndex];
    }

    std::vector<XIndexBlock> m_BlockTable;
    XFileTreeFolder m_RootFolder;

    // Load's work on the file's bytes once read: unscrambles pbyBuffer in
    // place and parses it. Nothing refers to the buffer afterwards.
    int LoadFromMemory(unsigned char* pbyBuffer, uint32_t uLength);

private:
    const unsigned char* LoadBlockTable(int32_t nBlockCount, const unsigned char* pbyData, uint32_t uDataLen);

    XFileIndex(const XFileIndex&);
    XFileIndex& operator=(const XFileIndex&);
};

#endif
