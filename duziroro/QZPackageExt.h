// Extensions of our cache package beyond IFilePackage: the second interface
// that writes one file in pieces (IFilePackageStream.h), read-only opening
// for tools, a fault hook that lets tests fill the disk on purpose, and
// saving in two steps.
#ifndef QZ_PACKAGE_EXT_H
#define QZ_PACKAGE_EXT_H

#include "IFilePackageStream.h"
#include "QZPlatform.h"


// Opens the last saved state of the package at pszPackagePath for reading,
// without taking its lock: safe beside a process that writes the package,
// which it neither blocks nor disturbs. The view does not follow later
// saves. WriteFileData, RemoveFile and SavePackage fail with EROFS; so does
// OpenPackage. Null with errno set on failure (ENOENT when there is no
// package; nothing is created).
QZ_PLATFORM_API IFilePackage* QZ_OpenPackageReadOnly(const QZWCHAR* pszPackagePath);

// Operations the fault hook can make fail.
enum QZPackageFaultOperation
{
    QZ_PACKAGE_FAULT_WRITE = 1,   // WriteFileData; BeginFile, AppendFileData, CommitFile
    QZ_PACKAGE_FAULT_SAVE = 2,    // SavePackage
    QZ_PACKAGE_FAULT_REMOVE = 3,  // RemoveFile
    QZ_PACKAGE_FAULT_OPEN = 4,    // OpenPackage: its reads fail, as on a failing disk
};

// Process-wide: after uAfter more calls of the operation that reach the disk,
// every later one fails with nErrno, part way through its writing, as on a
// disk that fills up. nErrno 0 clears the fault of that operation.
//
// The environment variable QZ_PACKAGE_FAULT sets the same at the first use of
// any package in the process: a comma-separated list of
// OPERATION:ERRNO[:after=N], with OPERATION one of write, save, remove, open; for
// example "write:28:after=3" makes the fourth and every later write fail with
// ENOSPC. A call of QZ_SetPackageFault overrides it.
QZ_PLATFORM_API void QZ_SetPackageFault(int nOperation, int nErrno, unsigned int uAfter);

// Saving in two steps, so that a caller who serialises every call (with a
// lock) need not hold the lock through a long save: QueryInterface with
// QZ_IID_PACKAGE_SAVE gives it (one more reference; Release it).
//
// PrepareSave does the long part of the next SavePackage: it flushes the
// data file and, when that save rewrites the manifest or compacts, writes
// the new files beside the package. It only reads the package's state, so
// FindFile, GetFileLength, ReadFileData, GetFileStamp and EnumFiles may run
// beside it on other threads; nothing that changes the package may. The
// next SavePackage then only finishes (appends to the journal, or renames
// the new manifest into place), provided nothing changed in between;
// otherwise it does the whole save itself. 1 when prepared (a compaction
// that could not be made is left out, and the save goes on without it), 0
// with errno on a package that is not open for writing.
struct IQZPackageSave : public IUnknown
{
    virtual int QZ_STDCALL PrepareSave() = 0;

protected:
    ~IQZPackageSave() {}
};

// {6A1C2B5E-3F0D-4B8E-9C27-51D0E4A7B913}
static const GUID QZ_IID_PACKAGE_SAVE = {0x6A1C2B5E, 0x3F0D, 0x4B8E, {0x9C, 0x27, 0x51, 0xD0, 0xE4, 0xA7, 0xB9, 0x13}};

#endif
