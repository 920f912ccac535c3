// The root interface of the objects that cross the library boundary.
#ifndef QZ_IUNKNOWN_H
#define QZ_IUNKNOWN_H

#include "QZTypes.h"

#if defined(_WIN32)
#include <unknwn.h>
#else
struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef const GUID& REFIID;
typedef int32_t HRESULT;
typedef uint32_t ULONG;

// Slot order: QueryInterface, AddRef, Release.
struct IUnknown
{
    virtual HRESULT QZ_STDCALL QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG QZ_STDCALL AddRef() = 0;
    virtual ULONG QZ_STDCALL Release() = 0;

protected:
    ~IUnknown() {}
};
#endif

#endif
