// The folder tree of file names of the index.
#ifndef FILETREE_H
#define FILETREE_H

#include <map>

#include "IFilePackage.h"
#include "QZTypes.h"
#include "XWideString.h"

#define INVALID_FILE_INDEX (-1)
// Lookups take paths of at most this many UTF-16 code units.
#define MAX_LOOKUP_PATH 255

class XFileTreeFolder;

struct XFileTreeNode
{
    int bFolder;
    XFileTreeFolder* pParent;
    QZWCHAR* pszName;
};

struct XFileTreeFile : public XFileTreeNode
{
    int nFileIndex;
};

// Storage of a whole tree: its nodes, their names and the map entries that
// link them. A tree is built once and dropped as a whole, so nothing is
// released on its own; one arena per tree saves the per-block overhead of
// the heap (a million files) and lets the tree go at any depth in one step.
class XFileTreeArena
{
public:
    XFileTreeArena() : m_pChunks(nullptr) {}
    ~XFileTreeArena() { Release(); }

    // Both throw std::bad_alloc like operator new.
    void* Allocate(size_t uSize, size_t uAlign) { return Allocate(&m_Nodes, uSize, uAlign); }
    // Names go apart from the nodes, so that none is padded to the nodes'
    // alignment.
    QZWCHAR* AllocateName(size_t uLength)
    {
        return (QZWCHAR*)Allocate(&m_Names, uLength * sizeof(QZWCHAR), alignof(QZWCHAR));
    }
    void Release();

private:
    struct XChunk
    {
        XChunk* pNext;
        size_t uSize;
    };
    // One run of free space that allocations take from the front.
    struct XRegion
    {
        unsigned char* pbyNext = nullptr;
        unsigned char* pbyEnd = nullptr;
        size_t uLastChunk = 0;
    };
    void* Allocate(XRegion* pRegion, size_t uSize, size_t uAlign);
    void* AllocateSlow(XRegion* pRegion, size_t uSize, size_t uAlign);

    XChunk* m_pChunks;
    XRegion m_Nodes;
    XRegion m_Names;

    XFileTreeArena(const XFileTreeArena&);
    XFileTreeArena& operator=(const XFileTreeArena&);
};

template <typename T>
struct XFileTreeAllocator
{
    typedef T value_type;

    explicit XFileTreeAllocator(XFileTreeArena* pArena) noexcept : m_pArena(pArena) {}
    template <typename U>
    XFileTreeAllocator(const XFileTreeAllocator<U>& Other) noexcept : m_pArena(Other.m_pArena)
    {
    }

    T* allocate(size_t uCount) { return static_cast<T*>(m_pArena->Allocate(uCount * sizeof(T), alignof(T))); }
    // Released with the arena.
    void deallocate(T*, size_t) noexcept {}

    template <typename U>
    bool operator==(const XFileTreeAllocator<U>& Other) const noexcept
    {
        return m_pArena == Other.m_pArena;
    }
    template <typename U>
    bool operator!=(const XFileTreeAllocator<U>& Other) const noexcept
    {
        return m_pArena != Other.m_pArena;
    }

    XFileTreeArena* m_pArena;
};

class XFileTreeFolder : public XFileTreeNode
{
private:
    // Used only when this folder is a root. Declared before m_LinkTable:
    // the map may allocate its head node while it is constructed (MSVC
    // does), so the arena must exist first and must outlive the map.
    XFileTreeArena m_Arena;

public:
    // An empty root: no name, no parent. It owns the storage of every node
    // that loading adds below it.
    XFileTreeFolder();
    ~XFileTreeFolder();

    // Parses a section of child records into this folder; 1 when all of it
    // parsed.
    int Load(const unsigned char* pbyData, size_t uDataLen);
    // Lookups and walks only read: every thread uses a loaded tree at once,
    // without a lock.
    // The file that a relative path names, or null. "/" and "\" separate.
    const XFileTreeFile* GetFileNode(const QZWCHAR* pszPath) const;
    // The folder that a relative path names (this one for ""), or null.
    const XFileTreeFolder* GetFolder(const QZWCHAR* pszPath) const;
    // Calls pfnCallback for every file below, depth first in name order;
    // 1 when every file was visited, 0 when the walk stopped.
    int Traverse(XTraverseCallback pfnCallback, void* pvContext, const QZWCHAR* pszBasePath) const;

    typedef std::map<const QZWCHAR*, XFileTreeNode*, XWideNameLess,
                     XFileTreeAllocator<std::pair<const QZWCHAR* const, XFileTreeNode*> > >
        XLinkTable;
    XLinkTable m_LinkTable;

private:
    // A folder below a root, in that root's arena.
    XFileTreeFolder(XFileTreeArena* pArena, XFileTreeFolder* pParentFolder, QZWCHAR* pszFolderName);

    int LoadRecord(const unsigned char** ppbyPos, const unsigned char* pbyEnd, XFileTreeFolder** ppSubFolder,
                   const unsigned char** ppbySubEnd);

    XFileTreeFolder(const XFileTreeFolder&);
    XFileTreeFolder& operator=(const XFileTreeFolder&);
};

#endif
