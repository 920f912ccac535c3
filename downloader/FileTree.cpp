// The folder tree of file names: loading from the index file's tree
// section, path lookups and the depth-first walk.
#include "FileTree.h"

#include <string.h>

#include <new>
#include <vector>

#include "QZFailLog.h"
#include "QZPlatform.h"
#include "XWideFormat.h"

#define QZ_THIS_FILE "FileTree.cpp"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the index file is read in place as little-endian"
#endif

// Head of one child record; the name follows it.
#pragma pack(push, 1)
struct XFileTreeNodeData
{
    uint8_t bFolder;
    union
    {
        uint32_t uDataLen;   // folder: length of its section after the name
        int32_t nFileIndex;  // file: position in the block table
    };
};
#pragma pack(pop)

// ------------------------------------------------------------------ arena

enum
{
    ARENA_FIRST_CHUNK = 4 * 1024,
    ARENA_LARGEST_CHUNK = 1024 * 1024,
    ARENA_CHUNK_HEAD = 16,  // keeps the chunk's data aligned for any node
};

void* XFileTreeArena::Allocate(XRegion* pRegion, size_t uSize, size_t uAlign)
{
    if (pRegion->pbyNext)
    {
        uintptr_t uStart = ((uintptr_t)pRegion->pbyNext + uAlign - 1) & ~(uintptr_t)(uAlign - 1);
        if (uStart <= (uintptr_t)pRegion->pbyEnd && uSize <= (size_t)((uintptr_t)pRegion->pbyEnd - uStart))
        {
            pRegion->pbyNext = (unsigned char*)(uStart + uSize);
            return (void*)uStart;
        }
    }
    return AllocateSlow(pRegion, uSize, uAlign);
}

void* XFileTreeArena::AllocateSlow(XRegion* pRegion, size_t uSize, size_t uAlign)
{
    static_assert(sizeof(XChunk) <= ARENA_CHUNK_HEAD, "chunk head");
    // Chunks grow with the tree: a small index takes little.
    size_t uChunkSize = pRegion->uLastChunk ? pRegion->uLastChunk * 2 : (size_t)ARENA_FIRST_CHUNK;
    if (uChunkSize > ARENA_LARGEST_CHUNK)
        uChunkSize = ARENA_LARGEST_CHUNK;
    if (uSize > (size_t)-1 - ARENA_CHUNK_HEAD - uAlign)
        throw std::bad_alloc();
    if (uChunkSize < ARENA_CHUNK_HEAD + uAlign + uSize)
        uChunkSize = ARENA_CHUNK_HEAD + uAlign + uSize;

    XChunk* pChunk = (XChunk*)::operator new(uChunkSize);
    pChunk->pNext = m_pChunks;
    pChunk->uSize = uChunkSize;
    m_pChunks = pChunk;
    pRegion->pbyNext = (unsigned char*)pChunk + ARENA_CHUNK_HEAD;
    pRegion->pbyEnd = (unsigned char*)pChunk + uChunkSize;
    pRegion->uLastChunk = uChunkSize;
    return Allocate(pRegion, uSize, uAlign);
}

void XFileTreeArena::Release()
{
    while (m_pChunks)
    {
        XChunk* pNext = m_pChunks->pNext;
        ::operator delete(m_pChunks);
        m_pChunks = pNext;
    }
    m_Nodes = XRegion();
    m_Names = XRegion();
}

// ------------------------------------------------------------------ folder

XFileTreeFolder::XFileTreeFolder() : m_LinkTable(XWideNameLess(), XLinkTable::allocator_type(&m_Arena))
{
    bFolder = 1;
    pParent = nullptr;
    pszName = nullptr;
}

XFileTreeFolder::XFileTreeFolder(XFileTreeArena* pArena, XFileTreeFolder* pParentFolder, QZWCHAR* pszFolderName)
    : m_LinkTable(XWideNameLess(), XLinkTable::allocator_type(pArena))
{
    bFolder = 1;
    pParent = pParentFolder;
    pszName = pszFolderName;
}

XFileTreeFolder::~XFileTreeFolder()
{
    // Only a root is destroyed. Every node, name and map entry below it
    // lives in its arena, so dropping the arena releases the whole tree at
    // once, however deep, without running the inner folders' destructors
    // (they would only hand memory back to the same arena). The arena goes
    // after this body, once m_LinkTable (declared after it) is destroyed.
    m_LinkTable.clear();
}

int XFileTreeFolder::Load(const unsigned char* pbyData, size_t uDataLen)
{
    QZ_FUNCTION("XFileTreeFolder::Load");
    int nResult = 0;
    int nRetCode = 0;
    XFileTreeFolder* pFolder = this;
    XFileTreeFolder* pSubFolder = nullptr;
    const unsigned char* pbyPos = pbyData;
    const unsigned char* pbyEnd = pbyData + uDataLen;
    const unsigned char* pbySubEnd = nullptr;
    // Section ends of the folders enclosing pFolder. Sub-folders are parsed
    // in this loop rather than by recursion: a hostile file can nest them
    // deeper than any thread's stack allows.
    std::vector<const unsigned char*> EnclosingEnds;

    while (true)
    {
        if (pbyPos < pbyEnd)
        {
            nRetCode = pFolder->LoadRecord(&pbyPos, pbyEnd, &pSubFolder, &pbySubEnd);
            if (!nRetCode)
                goto Exit0;
            if (pSubFolder)
            {
                EnclosingEnds.push_back(pbyEnd);
                pFolder = pSubFolder;
                pbyEnd = pbySubEnd;
            }
            continue;
        }

        QZLOG_PROCESS_ERROR(pbyPos == pbyEnd);
        if (EnclosingEnds.empty())
            break;

        // The parent goes on right after the sub-folder's section.
        pFolder = pFolder->pParent;
        pbyEnd = EnclosingEnds.back();
        EnclosingEnds.pop_back();
    }

    nResult = 1;
Exit0:
    // Every enclosing folder level reports that the one it holds failed.
    for (size_t i = nResult ? 0 : EnclosingEnds.size(); i > 0; --i)
        QZLOG_FAILED("nRetCode");
    return nResult;
}

// Parses the record at *ppbyPos into this folder and moves *ppbyPos past its
// head and name. For a folder record, *ppSubFolder is the new folder, whose
// section runs from *ppbyPos to *ppbySubEnd; otherwise it is null.
int XFileTreeFolder::LoadRecord(const unsigned char** ppbyPos, const unsigned char* pbyEnd,
                                XFileTreeFolder** ppSubFolder, const unsigned char** ppbySubEnd)
{
    QZ_FUNCTION_AS("XFileTreeFolder::Load");
    int nResult = 0;
    const unsigned char* pbyPos = *ppbyPos;
    const XFileTreeNodeData* pThisTreeNodeData = (const XFileTreeNodeData*)pbyPos;
    const unsigned char* pbyName = nullptr;
    const unsigned char* pbyNameEnd = pbyEnd;
    XFileTreeArena* pArena = m_LinkTable.get_allocator().m_pArena;
    XLinkTable::iterator it = m_LinkTable.end();
    XLinkTable::iterator itHint = m_LinkTable.end();
    XWideNameLess Less;
    QZWCHAR* pszNodeName = nullptr;
    size_t uNameBytes = 0;

    *ppSubFolder = nullptr;

    if ((size_t)(pbyEnd - pbyPos) > sizeof(XFileTreeNodeData))
    {
        pbyName = pbyPos + sizeof(XFileTreeNodeData);
        pbyNameEnd = (const unsigned char*)memchr(pbyName, 0, (size_t)(pbyEnd - pbyName));
        if (!pbyNameEnd)
            pbyNameEnd = pbyEnd;
    }
    QZLOG_PROCESS_ERROR(pbyNameEnd < pbyEnd);
    pbyPos = pbyNameEnd + 1;

    {
        XT2W Name((const char*)pbyName, (size_t)(pbyNameEnd - pbyName), XENCODE_UTF8_RAW);

        // Index files list siblings in name order, so most names go last.
        if (!m_LinkTable.empty() && !Less(m_LinkTable.rbegin()->first, Name))
        {
            itHint = m_LinkTable.lower_bound(Name);
            if (itHint != m_LinkTable.end() && !Less(Name, itHint->first))
                it = itHint;
        }
        QZLOG_PROCESS_ERROR(it == m_LinkTable.end());

        if (pThisTreeNodeData->bFolder)
            QZLOG_PROCESS_ERROR(pThisTreeNodeData->uDataLen <= (size_t)(pbyEnd - pbyPos));

        uNameBytes = (Name.length() + 1) * sizeof(QZWCHAR);
        pszNodeName = pArena->AllocateName(Name.length() + 1);
        memcpy(pszNodeName, Name.c_str(), uNameBytes);
    }

    if (pThisTreeNodeData->bFolder)
    {
        XFileTreeFolder* pFolder =
            new (pArena->Allocate(sizeof(XFileTreeFolder), alignof(XFileTreeFolder)))
                XFileTreeFolder(pArena, this, pszNodeName);
        m_LinkTable.emplace_hint(itHint, pszNodeName, pFolder);
        *ppSubFolder = pFolder;
        *ppbySubEnd = pbyPos + pThisTreeNodeData->uDataLen;
    }
    else
    {
        XFileTreeFile* pFile = new (pArena->Allocate(sizeof(XFileTreeFile), alignof(XFileTreeFile))) XFileTreeFile;
        pFile->bFolder = 0;
        pFile->pParent = this;
        pFile->pszName = pszNodeName;
        pFile->nFileIndex = pThisTreeNodeData->nFileIndex;
        m_LinkTable.emplace_hint(itHint, pszNodeName, pFile);
    }

    *ppbyPos = pbyPos;
    nResult = 1;
Exit0:
    return nResult;
}

// ----------------------------------------------------------------- lookups

// Copies a lookup path into the caller's fixed buffer; 0 when it is longer
// than MAX_LOOKUP_PATH characters.
static int CopyLookupPath(QZWCHAR (&wszPath)[MAX_LOOKUP_PATH + 1], const QZWCHAR* pszPath)
{
    for (size_t i = 0; i <= MAX_LOOKUP_PATH; ++i)
    {
        wszPath[i] = pszPath[i];
        if (!pszPath[i])
            return 1;
    }
    return 0;
}

static inline int IsPathSeparator(QZWCHAR c)
{
    return c == '/' || c == '\\';
}

// Looks up the segment of a path copy that starts at *ppszPos: cuts it at
// the next separator, gives that separator (0 at the end of the path) in
// *pcStop and moves *ppszPos past it. end() when the segment is missing or
// empty: a leading, trailing or doubled separator names nothing.
static XFileTreeFolder::XLinkTable::const_iterator FindSegment(const XFileTreeFolder* pFolder, QZWCHAR** ppszPos,
                                                               QZWCHAR* pcStop)
{
    QZWCHAR* pszSegment = *ppszPos;
    QZWCHAR* pszPos = pszSegment;
    while (*pszPos && !IsPathSeparator(*pszPos))
        ++pszPos;
    *pcStop = *pszPos;
    *pszPos = 0;
    *ppszPos = pszPos + 1;
    if (pszPos == pszSegment)
        return pFolder->m_LinkTable.end();
    return pFolder->m_LinkTable.find(pszSegment);
}

const XFileTreeFile* XFileTreeFolder::GetFileNode(const QZWCHAR* pszPath) const
{
    QZ_FUNCTION("XFileTreeFolder::GetFileNode");
    const XFileTreeFile* pResult = nullptr;
    int nRetCode = 0;
    const XFileTreeFolder* pFolder = this;
    QZWCHAR wszPath[MAX_LOOKUP_PATH + 1];
    QZWCHAR* pszPos = wszPath;
    QZWCHAR cStop = 0;
    XLinkTable::const_iterator it;

    nRetCode = CopyLookupPath(wszPath, pszPath);
    QZLOG_PROCESS_ERROR(nRetCode);

    // Every segment but the last must name a folder, the last a file.
    while (true)
    {
        it = FindSegment(pFolder, &pszPos, &cStop);
        if (it == pFolder->m_LinkTable.end())
            goto Exit0;
        if (!cStop)
            break;
        if (!it->second->bFolder)
            goto Exit0;
        pFolder = (const XFileTreeFolder*)it->second;
    }

    if (!it->second->bFolder)
        pResult = (const XFileTreeFile*)it->second;
Exit0:
    return pResult;
}

const XFileTreeFolder* XFileTreeFolder::GetFolder(const QZWCHAR* pszPath) const
{
    QZ_FUNCTION("XFileTreeFolder::GetFolder");
    const XFileTreeFolder* pResult = nullptr;
    int nRetCode = 0;
    const XFileTreeFolder* pFolder = this;
    QZWCHAR wszPath[MAX_LOOKUP_PATH + 1];
    QZWCHAR* pszPos = wszPath;
    QZWCHAR cStop = 0;
    XLinkTable::const_iterator it;

    nRetCode = CopyLookupPath(wszPath, pszPath);
    QZLOG_PROCESS_ERROR(nRetCode);

    // An empty path names this folder itself; otherwise every segment,
    // the last one included, must name a folder.
    cStop = wszPath[0];
    while (cStop)
    {
        it = FindSegment(pFolder, &pszPos, &cStop);
        if (it == pFolder->m_LinkTable.end())
            goto Exit0;
        QZLOG_PROCESS_ERROR(it->second->bFolder);
        pFolder = (const XFileTreeFolder*)it->second;
    }

    pResult = pFolder;
Exit0:
    return pResult;
}

// --------------------------------------------------------------- traversal

int XFileTreeFolder::Traverse(XTraverseCallback pfnCallback, void* pvContext, const QZWCHAR* pszBasePath) const
{
    QZ_FUNCTION("XFileTreeFolder::Traverse");
    int nResult = 0;
    int nRetCode = 0;
    // One buffer for the whole walk: the current folder's full path,
    // followed by the joiner and name of the child at hand. The walk goes
    // down and back up through pParent instead of recursing, as the tree
    // can be deeper than the stack allows.
    QZWCHAR wszSubNodeFullPath[512];
    size_t uBaseLen = 0;
    size_t uFolderLen = 0;
    int bBaseFits = 0;
    const XFileTreeFolder* pFolder = this;
    const XFileTreeNode* pNode = nullptr;
    XLinkTable::const_iterator it = m_LinkTable.begin();
    const QZWCHAR* pszJoiner = nullptr;
    int nWritten = 0;

    while (uBaseLen < QZ_COUNTOF(wszSubNodeFullPath) && pszBasePath[uBaseLen])
    {
        wszSubNodeFullPath[uBaseLen] = pszBasePath[uBaseLen];
        ++uBaseLen;
    }
    bBaseFits = uBaseLen < QZ_COUNTOF(wszSubNodeFullPath);
    uFolderLen = uBaseLen;

    while (true)
    {
        if (it == pFolder->m_LinkTable.end())
        {
            if (pFolder == this)
                break;
            // Back to the parent, on to the sibling after this folder.
            const XFileTreeFolder* pDone = pFolder;
            pFolder = pFolder->pParent;
            uFolderLen -= QZWcsLen(pDone->pszName) + ((pFolder == this && uBaseLen == 0) ? 0 : 1);
            it = pFolder->m_LinkTable.upper_bound(pDone->pszName);
            continue;
        }

        pNode = it->second;
        pszJoiner = (pFolder == this && uBaseLen == 0) ? QZW("") : QZW("/");
        nRetCode = -1;
        if (bBaseFits)
        {
            nWritten = XWFormat(wszSubNodeFullPath + uFolderLen, QZ_COUNTOF(wszSubNodeFullPath) - uFolderLen,
                                QZW("%ls%ls"), pszJoiner, pNode->pszName);
            if (nWritten >= 0)
                nRetCode = (int)uFolderLen + nWritten;
        }
        QZLOG_PROCESS_ERROR(nRetCode > 0 && nRetCode < _countof(wszSubNodeFullPath));

        if (pNode->bFolder)
        {
            pFolder = (const XFileTreeFolder*)pNode;
            uFolderLen = (size_t)nRetCode;
            it = pFolder->m_LinkTable.begin();
            continue;
        }

        nRetCode = pfnCallback(wszSubNodeFullPath, pNode->pszName, ((const XFileTreeFile*)pNode)->nFileIndex, pvContext);
        if (!nRetCode)
            goto Exit0;
        ++it;
    }

    nResult = 1;
Exit0:
    return nResult;
}
