// Extensions of our cache package beyond IFilePackage: the second interface
// that writes one file in pieces (IFilePackageStream.h), read-only opening
// for tools and a fault hook that lets tests fill the disk on purpose.
// Saving in two steps, the third interface, is platform/IQZPackageSave.h.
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

// The environment variable QZ_PACKAGE_FREE_SPACE, read at every save, sets
// the free space in bytes that every package sees on its disk (for
// example "1048576"), so that tests choose how a save compacts without
// filling a disk.

// The bytes that every package of the process has asked to read from its
// files so far, so that tests can bound what one call reads.
QZ_PLATFORM_API unsigned long long QZ_GetPackageBytesRead();

#endif
