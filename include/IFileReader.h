// The reader the host receives from CreateRemoteFileReader.
#ifndef QZ_IFILEREADER_H
#define QZ_IFILEREADER_H

#include "IUnknown.h"

// Slot order after IUnknown's three: GetSize, Read, Seek, GetPosition, GetStamp.
struct IFileReader : public QZIUnknownBase
{
    virtual int QZ_STDCALL GetSize(unsigned int* puSize) = 0;
    virtual unsigned int QZ_STDCALL Read(void* pvBuffer, unsigned int uSize) = 0;
    virtual int QZ_STDCALL Seek(unsigned int uPosition) = 0;
    virtual unsigned int QZ_STDCALL GetPosition() = 0;
    virtual uint64_t QZ_STDCALL GetStamp() = 0;

protected:
    // A reader ends with Release, never with delete.
    ~IFileReader() {}
};

// Callback of TraverseRemoteDir: full path (valid during the call), the
// file's own name, the caller's context. Nonzero goes on, 0 stops.
typedef int(QZ_CDECL* XRemoteDirCallback)(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext);

#endif
