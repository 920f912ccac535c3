// The folder tree of file names of the index.
#ifndef FILETREE_H
#define FILETREE_H

#include <map>

#include "IFilePackage.h"
#include "QZTypes.h"

#define INVALID_FILE_INDEX (-1)

class XFileTreeFolder;

struct XFileTreeNode
{
    int bFolder;
    XFileTreeFolder* pParent;
    QZWCHAR* pszName;
};

// Ordinal order of UTF-16 code units; a prefix sorts first.
struct XWideNameLess
{
    bool operator()(const QZWCHAR* pszLeft, const QZWCHAR* pszRight) const
    {
        while (*pszLeft && *pszLeft == *pszRight)
        {
            ++pszLeft;
            ++pszRight;
        }
        return (uint16_t)*pszLeft < (uint16_t)*pszRight;
    }
};

struct XFileTreeFile : public XFileTreeNode
{
    int nFileIndex;
};

class XFileTreeFolder : public XFileTreeNode
{
public:
    XFileTreeFolder();
    ~XFileTreeFolder();

    // Parses a section of child records into this folder; 1 when all of it
    // parsed.
    int Load(const unsigned char* pbyData, size_t uDataLen);
    // The file that a relative path names, or null. "/" and "\" separate.
    XFileTreeFile* GetFileNode(const QZWCHAR* pszPath);
    // The folder that a relative path names (this one for ""), or null.
    XFileTreeFolder* GetFolder(const QZWCHAR* pszPath);
    // Calls pfnCallback for every file below, depth first in name order;
    // 1 when every file was visited, 0 when the walk stopped.
    int Traverse(XTraverseCallback pfnCallback, void* pvContext, const QZWCHAR* pszBasePath);

    typedef std::map<const QZWCHAR*, XFileTreeNode*, XWideNameLess> XLinkTable;
    XLinkTable m_LinkTable;

private:
    XFileTreeFolder(const XFileTreeFolder&);
    XFileTreeFolder& operator=(const XFileTreeFolder&);
};

#endif
