// A second interface that a cache package may offer beside IFilePackage,
// found by QueryInterface: files written in pieces. Our package offers it;
// a package that does not answer the query gets every file whole.
#ifndef QZ_IFILEPACKAGESTREAM_H
#define QZ_IFILEPACKAGESTREAM_H

#include "IUnknown.h"

// {6E1B52C4-3A9F-4D07-9C25-81F0B7D4E3A6}
static const GUID IID_IFilePackageStream = {0x6E1B52C4, 0x3A9F, 0x4D07, {0x9C, 0x25, 0x81, 0xF0, 0xB7, 0xD4, 0xE3, 0xA6}};

// The interface that QueryInterface with IID_IFilePackageStream gives (on
// the package's own reference count): writes one file in pieces, so that
// its content never has to be whole in memory. The package's rule holds for
// it too: one call at a time, from any thread. A call with a handle that is
// not open fails with EBADF.
//
// A file being written is invisible (FindFile, EnumFiles, the package
// indices) until CommitFile, and a stored file of the same name stays
// readable as it was until then. A stream that is aborted, fails, or is
// still open when the package closes or the process dies stores nothing.
// What it wrote may stay as an unfinished file (invisible as well) that
// ResumeFile takes up again, in this session or a later one; the package
// decides which it keeps. Several streams may be open at once, beside the
// package's other calls.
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
    // Ends the stream without storing anything, but keeps what it wrote as
    // an unfinished file for ResumeFile.
    virtual int QZ_STDCALL ParkFile(int nStream) = 0;
    // The unfinished file of this name and stamp, open again as a stream:
    // its handle, with its whole length in *puLength and the bytes it holds
    // in *puWritten (appends go on after them). It reads none of them: their
    // CRC is CatchUpCrc's. 0 with ENOENT when there is none; one of the name
    // under another stamp is dropped.
    virtual int QZ_STDCALL ResumeFile(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int* puLength,
                                      unsigned int* puWritten) = 0;
    // Reads back at most uMaxBytes more of the bytes that a resumed stream
    // holds, for their CRC, so that no call takes long; *pbDone is 1 once
    // all of them are read (at once for a stream that was never parked).
    // Until then GetFileCrc, AppendFileData and CommitFile fail with EBUSY
    // and leave the stream as it is. A failed read ends the stream as
    // AbortFile does.
    virtual int QZ_STDCALL CatchUpCrc(int nStream, unsigned int uMaxBytes, int* pbDone) = 0;
};

#endif
