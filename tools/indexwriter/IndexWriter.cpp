// The index writer: records, the block table and the scrambling.
#include "IndexWriter.h"

#include <string.h>

#include <algorithm>

#include "QZPlatform.h"

// Turns added entries into a tree of named nodes and serialises that tree as an index. Add splits
// each path at "/" and hangs nodes below m_Root. BuildPlain runs Prepare, which fills strWideName,
// Ordered and uSectionLen bottom up, and then Write, which relies on those fields without checking
// them, so Write needs a successful Prepare of the same tree. Prepare recomputes these fields each
// time, so entries may be added after a build and the index built again.
struct XIndexWriter::XNode
{
    std::string strName;
    std::basic_string<QZWCHAR> strWideName;
    int bFolder = 0;
    XIndexEntry Entry;
    // Bytes of all records below this folder, nested sections included, its own record header not.
    // 64 bits wide so that an oversized sum can be detected before it is narrowed.
    uint64_t uSectionLen = 0;
    std::map<std::string, std::unique_ptr<XNode> > Children;
    // Borrowed pointers in written order; Children owns the nodes.
    std::vector<XNode*> Ordered;
};

void XScrambleIndex(unsigned char* pbyData, size_t uLength)
{
    // The key restarts every 256 bytes and counts from pbyData, so data handed over in pieces must
    // be split at multiples of 256.
    for (size_t i = 0; i < uLength; ++i)
        pbyData[i] ^= (unsigned char)i;
}

void XScrambleIndex(std::string& strData)
{
    XScrambleIndex((unsigned char*)&strData[0], strData.size());
}

void XAppendIndexU32(std::string& strOut, uint32_t uValue)
{
    // Low byte first on any host: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        strOut.push_back((char)(unsigned char)(uValue >> (8 * i)));
}

std::string XIndexFileRecord(const std::string& strName, int32_t nFileIndex)
{
    std::string strOut(1, '\0');
    XAppendIndexU32(strOut, (uint32_t)nFileIndex);
    strOut += strName;
    strOut.push_back('\0');
    return strOut;
}

std::string XIndexFolderRecord(const std::string& strName, const std::string& strSection, int64_t nDataLen)
{
    std::string strOut(1, '\1');
    // Only a negative nDataLen means the real size; 0 is written as given, even before a non-empty
    // section.
    XAppendIndexU32(strOut, nDataLen < 0 ? (uint32_t)strSection.size() : (uint32_t)nDataLen);
    strOut += strName;
    strOut.push_back('\0');
    strOut += strSection;
    return strOut;
}

std::string XIndexPlainFile(const std::vector<std::pair<uint32_t, uint32_t> >& Blocks,
                            const std::string& strTreeSection, int32_t nVersion)
{
    std::string strOut;
    strOut.reserve(8 + 8 * Blocks.size() + strTreeSection.size());
    XAppendIndexU32(strOut, (uint32_t)nVersion);
    XAppendIndexU32(strOut, (uint32_t)Blocks.size());
    for (size_t i = 0; i < Blocks.size(); ++i)
    {
        XAppendIndexU32(strOut, Blocks[i].first);
        XAppendIndexU32(strOut, Blocks[i].second);
    }
    strOut += strTreeSection;
    return strOut;
}

XIndexWriter::XIndexWriter() : m_Root(new XNode)
{
    m_Root->bFolder = 1;
}

XIndexWriter::~XIndexWriter()
{
}

int XIndexWriter::Add(const XIndexEntry& Entry, std::string* pstrError)
{
    const std::string& strPath = Entry.strPath;
    XNode* pFolder = m_Root.get();
    size_t uStart = 0;
    // For "a/b/" uEnd is 3, which leaves the trailing slash out of the walk; "/" alone gives 0 and
    // counts as empty.
    int bFolderOnly = !strPath.empty() && strPath[strPath.size() - 1] == '/';
    size_t uEnd = bFolderOnly ? strPath.size() - 1 : strPath.size();

    if (uEnd == 0)
        return Fail(pstrError, "empty path", strPath);
    // Records end a name with a zero byte, so one inside a name would cut it short.
    if (memchr(strPath.data(), 0, strPath.size()))
        return Fail(pstrError, "a name holds a zero byte", strPath);

    while (true)
    {
        size_t uSlash = strPath.find('/', uStart);
        // The slash at uEnd doesn't start another name: in "a/b/" the search from 2 finds 3, so
        // "b" is the last.
        int bLast = uSlash == std::string::npos || uSlash >= uEnd;
        size_t uNameEnd = bLast ? uEnd : uSlash;
        std::string strName = strPath.substr(uStart, uNameEnd - uStart);
        if (strName.empty())
            return Fail(pstrError, "empty name", strPath);

        int bFolder = !bLast || bFolderOnly;
        // The lookup inserts a null pointer for an unknown name, which marks it as new below.
        std::unique_ptr<XNode>& pChild = pFolder->Children[strName];
        // An existing node is accepted only as a folder on both sides: "a/c" or "a/" may follow
        // "a/b", but "a" or a second "a/b" may not.
        if (!pChild)
        {
            pChild.reset(new XNode);
            pChild->strName = strName;
            pChild->bFolder = bFolder;
            if (!bFolder)
                pChild->Entry = Entry;
        }
        else if (!pChild->bFolder || !bFolder || (bLast && !bFolderOnly))
            return Fail(pstrError, "clashes with an earlier entry", strPath);

        if (bLast)
            return 1;
        pFolder = pChild.get();
        uStart = uSlash + 1;
    }
}

int XIndexWriter::BuildPlain(std::string* pstrOut, std::string* pstrError)
{
    std::vector<std::pair<uint32_t, uint32_t> > Blocks;
    std::string strTree;
    // Everything that can be refused is refused here, so *pstrOut stays untouched on failure.
    if (!Prepare(m_Root.get(), std::string(), pstrError))
        return 0;
    strTree.reserve(m_Root->uSectionLen);
    Write(m_Root.get(), &strTree, &Blocks);
    *pstrOut = XIndexPlainFile(Blocks, strTree);
    return 1;
}

int XIndexWriter::BuildScrambled(std::string* pstrOut, std::string* pstrError)
{
    if (!BuildPlain(pstrOut, pstrError))
        return 0;
    XScrambleIndex(*pstrOut);
    return 1;
}

int XIndexWriter::Fail(std::string* pstrError, const char* pszWhat, const std::string& strPath)
{
    if (pstrError)
        *pstrError = std::string(pszWhat) + ": \"" + strPath + "\"";
    return 0;
}

// Compares code units, not code points: the surrogate 0xD83D sorts before 0xFF21, although its
// character has the higher code point. The byte order of Children would put these two the other
// way round. A prefix comes first.
bool XIndexWriter::WideLess(const XNode* pLeft, const XNode* pRight)
{
    const std::basic_string<QZWCHAR>& a = pLeft->strWideName;
    const std::basic_string<QZWCHAR>& b = pRight->strWideName;
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        if (a[i] != b[i])
            return (uint16_t)a[i] < (uint16_t)b[i];
    }
    return a.size() < b.size();
}

int XIndexWriter::Prepare(XNode* pFolder, const std::string& strPath, std::string* pstrError)
{
    pFolder->Ordered.clear();
    pFolder->uSectionLen = 0;
    for (auto& Child : pFolder->Children)
    {
        XNode* pChild = Child.second.get();
        XT2W Wide(pChild->strName.data(), pChild->strName.size(), XENCODE_UTF8_RAW);
        pChild->strWideName.assign(Wide.c_str(), Wide.length());
        pFolder->Ordered.push_back(pChild);
    }
    std::sort(pFolder->Ordered.begin(), pFolder->Ordered.end(), WideLess);
    for (size_t i = 0; i < pFolder->Ordered.size(); ++i)
    {
        XNode* pChild = pFolder->Ordered[i];
        std::string strChildPath = strPath + pChild->strName;
        // Sorting made equal wide names neighbours, so comparing with the previous one finds every
        // duplicate. Children already keeps the stored bytes distinct.
        if (i > 0 && pFolder->Ordered[i - 1]->strWideName == pChild->strWideName)
            return Fail(pstrError, "two names convert to the same text", strChildPath);
        // The 6 bytes are the type, the four-byte number and the closing zero. A folder "d"
        // holding a file "ab" has a section of 8 and adds 7 + 8 = 15 to its parent.
        pFolder->uSectionLen += 6 + pChild->strName.size();
        if (pChild->bFolder)
        {
            if (!Prepare(pChild, strChildPath + "/", pstrError))
                return 0;
            // Checked for children only, because the root's length is never written.
            if (pChild->uSectionLen > UINT32_MAX)
                return Fail(pstrError, "folder too large", strChildPath);
            pFolder->uSectionLen += pChild->uSectionLen;
        }
    }
    return 1;
}

void XIndexWriter::Write(const XNode* pFolder, std::string* pstrTree,
                         std::vector<std::pair<uint32_t, uint32_t> >* pBlocks)
{
    for (const XNode* pChild : pFolder->Ordered)
    {
        pstrTree->push_back(pChild->bFolder ? '\1' : '\0');
        if (pChild->bFolder)
        {
            XAppendIndexU32(*pstrTree, (uint32_t)pChild->uSectionLen);
        }
        else if (pChild->Entry.bRawFileIndex)
        {
            XAppendIndexU32(*pstrTree, (uint32_t)pChild->Entry.nFileIndex);
        }
        else
        {
            // The index is the table size before the push, so the first block gets 0; swapping the
            // two lines would shift every index by one.
            XAppendIndexU32(*pstrTree, (uint32_t)pBlocks->size());
            pBlocks->push_back(std::make_pair(pChild->Entry.uStamp, pChild->Entry.uCrc));
        }
        *pstrTree += pChild->strName;
        pstrTree->push_back('\0');
        // The section must directly follow its folder's name, with exactly the uSectionLen bytes
        // announced above.
        if (pChild->bFolder)
            Write(pChild, pstrTree, pBlocks);
    }
}
