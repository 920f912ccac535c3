// Extensions of our cache package beyond IFilePackage: a second interface
// that writes one file in pieces, read-only opening for tools, and a fault
// hook that lets tests fill the disk on purpose.
#ifndef QZ_PACKAGE_EXT_H
#define QZ_PACKAGE_EXT_H

#include "QZPlatform.h"

// {6E1B52C4-3A9F-4D07-9C25-81F0B7D4E3A6}
static const GUID IID_IFilePackageStream = {0x6E1B52C4, 0x3A9F, 0x4D07, {0x9C, 0x25, 0x81, 0xF0, 0xB7, 0xD4, 0xE3, 0xA6}};

// The package's second interface, which QueryInterface with
// IID_IFilePackageStream gives (the package's own reference count): writes
// one file in pieces, so that its content never has to be whole in memory.
// The package's rule holds for it too: one call at a time, from any thread.
//
// A file being written is invisible (FindFile, EnumFiles, the package
// indices) until CommitFile, and a stored file of the same name stays
// readable as it was until then. A stream that is aborted, fails, or is
// still open when the package closes or the process dies stores nothing,
// and the next opening drops what it wrote. Several streams may be open at
// once, beside the package's other calls.
struct IFilePackageStream : public IUnknown
{
    // Starts a file of exactly uLength bytes: a stream handle (nonzero), or
    // 0 with errno as WriteFileData sets it.
    virtual int QZ_STDCALL BeginFile(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int uLength) = 0;
    // Writes the next uSize bytes of the file. A failure (EINVAL when they
    // would pass the length) ends the stream as AbortFile does.
    virtual int QZ_STDCALL AppendFileData(int nStream, const void* pvData, unsigned int uSize) = 0;
    // The CRC32 (zlib) of the bytes appended so far.
    virtual int QZ_STDCALL GetFileCrc(int nStream, unsigned int* puCrc) = 0;
    // Stores the file once all of its bytes are there (EINVAL before); it
    // replaces a file of the same name as WriteFileData does. The stream
    // ends, stored or not.
    virtual int QZ_STDCALL CommitFile(int nStream) = 0;
    // Ends the stream without storing anything.
    virtual int QZ_STDCALL AbortFile(int nStream) = 0;
};
// Calls with a handle that is not open fail with EBADF.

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
};

// Process-wide: after uAfter more calls of the operation that reach the disk,
// every later one fails with nErrno, part way through its writing, as on a
// disk that fills up. nErrno 0 clears the fault of that operation.
//
// The environment variable QZ_PACKAGE_FAULT sets the same at the first use of
// any package in the process: a comma-separated list of
// OPERATION:ERRNO[:after=N], with OPERATION one of write, save, remove; for
// example "write:28:after=3" makes the fourth and every later write fail with
// ENOSPC. A call of QZ_SetPackageFault overrides it.
QZ_PLATFORM_API void QZ_SetPackageFault(int nOperation, int nErrno, unsigned int uAfter);

#endif
