// Writes index files: a list of files with their stamps and CRCs becomes the
// scrambled bytes that the downloader loads. A library of its own, linked by
// `xdl index build`, the tests and the benchmarks.
#ifndef XDL_INDEXWRITER_H
#define XDL_INDEXWRITER_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QZTypes.h"

// One file of an index. The path holds the names as the file stores them
// (bytes, UTF-8 for ordinary names), joined by "/"; folders come from the
// "/". A path that ends with "/" names a folder only, so that empty folders
// can be written.
struct XIndexEntry
{
    std::string strPath;
    uint32_t uStamp = 0;
    uint32_t uCrc = 0;
    // Nonzero: the file record holds nFileIndex as given (INVALID_FILE_INDEX,
    // or any other value) and takes no block of the table.
    int bRawFileIndex = 0;
    int32_t nFileIndex = 0;
};

// XOR of every byte with the low 8 bits of its offset; its own inverse.
void XScrambleIndex(unsigned char* pbyData, size_t uLength);
void XScrambleIndex(std::string& strData);

void XAppendIndexU32(std::string& strOut, uint32_t uValue);

// Plain records of the tree section, for hand-made (also malformed) trees.
std::string XIndexFileRecord(const std::string& strName, int32_t nFileIndex);
// The data length is that of strSection unless nDataLen gives one.
std::string XIndexFolderRecord(const std::string& strName, const std::string& strSection, int64_t nDataLen = -1);

// Plain header and block table (version 1 unless given), followed by the
// tree section.
std::string XIndexPlainFile(const std::vector<std::pair<uint32_t, uint32_t> >& Blocks,
                            const std::string& strTreeSection, int32_t nVersion = 1);

// Collects entries, then writes the whole index: siblings in the order of
// their names' UTF-16 code units (as the loader sees them), file indices
// and the block table in traversal order.
class XIndexWriter
{
public:
    XIndexWriter();
    ~XIndexWriter();

    // 0 with a message when the path is empty, has an empty name, or
    // clashes with an entry added before.
    int Add(const XIndexEntry& Entry, std::string* pstrError);

    // The plain (unscrambled) file; 0 with a message when two siblings
    // have the same name as UTF-16 or a folder outgrows 4 GiB.
    int BuildPlain(std::string* pstrOut, std::string* pstrError);
    int BuildScrambled(std::string* pstrOut, std::string* pstrError);

private:
    struct XNode;

    XIndexWriter(const XIndexWriter&);
    XIndexWriter& operator=(const XIndexWriter&);

    static int Fail(std::string* pstrError, const char* pszWhat, const std::string& strPath);
    static bool WideLess(const XNode* pLeft, const XNode* pRight);
    // Orders children and sizes sections, bottom up.
    static int Prepare(XNode* pFolder, const std::string& strPath, std::string* pstrError);
    static void Write(const XNode* pFolder, std::string* pstrTree, std::vector<std::pair<uint32_t, uint32_t> >* pBlocks);

    std::unique_ptr<XNode> m_Root;
};

#endif
