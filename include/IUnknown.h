// The root interface of the objects that cross the library boundary.
#ifndef QZ_IUNKNOWN_H
#define QZ_IUNKNOWN_H

#include "QZTypes.h"

// On Windows the system's own declaration, where its headers are at hand; a
// build with only the compiler's headers gets the same layout and types here.
#if defined(_WIN32) && (!defined(__has_include) || __has_include(<unknwn.h>))
#include <unknwn.h>
#else
#if defined(_WIN32)
typedef struct _GUID
{
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;
typedef long HRESULT;
typedef unsigned long ULONG;
#else
struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef int32_t HRESULT;
typedef uint32_t ULONG;
#endif
typedef const GUID& REFIID;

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
