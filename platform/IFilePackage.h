// The cache package of the platform library.
#ifndef QZ_IFILEPACKAGE_H
#define QZ_IFILEPACKAGE_H

#include "IUnknown.h"

// Callback shape of a file tree traversal and of the package's listing:
// full path (valid during the call), own name, file index, context.
// Nonzero goes on, 0 stops.
typedef int (*XTraverseCallback)(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex,
                                 void* pvContext);

// Slot order after IUnknown's three: SavePackage, OpenPackage, FindFile,
// GetFileLength, ReadFileData, GetFileStamp, WriteFileData, RemoveFile,
// EnumFiles. A package index is the package's own handle of a stored file.
struct IFilePackage : public IUnknown
{
    virtual int QZ_STDCALL SavePackage() = 0;
    virtual int QZ_STDCALL OpenPackage(const QZWCHAR* pszPackagePath) = 0;
    virtual int QZ_STDCALL FindFile(const QZWCHAR* pszFileName) = 0;
    virtual int QZ_STDCALL GetFileLength(unsigned int* puLength, int nPackageIndex) = 0;
    virtual unsigned int QZ_STDCALL ReadFileData(void* pvBuffer, unsigned int uSize, int nPackageIndex,
                                                 unsigned int uOffset) = 0;
    virtual uint64_t QZ_STDCALL GetFileStamp(int nPackageIndex) = 0;
    virtual int QZ_STDCALL WriteFileData(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                         unsigned int uLength) = 0;
    virtual int QZ_STDCALL RemoveFile(const QZWCHAR* pszFileName) = 0;
    virtual int QZ_STDCALL EnumFiles(XTraverseCallback pfnCallback, void* pvContext, int nReserved) = 0;
};

#endif
