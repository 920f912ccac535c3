// The root interface of the objects that cross the library boundary.
//
// Declared here, without the system's headers, so that a game's own choice
// of them (and their macros) stays its own. On Windows the names, layout and
// IID are Microsoft's, under the guards of its headers, so that <unknwn.h>
// or <windows.h> may come before or after this one. Elsewhere the same
// layout lives in the namespace QZCom, out of the way of a game's own names.
#ifndef QZ_IUNKNOWN_H
#define QZ_IUNKNOWN_H

#include "QZTypes.h"

#if defined(_WIN32)

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID
{
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;
#endif
// Repeated typedefs of the same type, as the system's headers give them.
typedef GUID IID;
typedef long HRESULT;
typedef unsigned long ULONG;
#ifndef _REFIID_DEFINED
#define _REFIID_DEFINED
#define REFIID const IID&
#endif

#ifndef __IUnknown_FWD_DEFINED__
#define __IUnknown_FWD_DEFINED__
typedef struct IUnknown IUnknown;
#endif

#ifndef __IUnknown_INTERFACE_DEFINED__
#define __IUnknown_INTERFACE_DEFINED__
typedef IUnknown* LPUNKNOWN;
// {00000000-0000-0000-C000-000000000046}; defined in the system's uuid library.
extern "C" const IID IID_IUnknown;
#if defined(_MSC_VER)
#define QZ_IUNKNOWN_DECLSPEC __declspec(uuid("00000000-0000-0000-C000-000000000046")) __declspec(novtable)
#else
#define QZ_IUNKNOWN_DECLSPEC
#endif
extern "C++"
{
    // Slot order: QueryInterface, AddRef, Release.
    struct QZ_IUNKNOWN_DECLSPEC IUnknown
    {
    public:
        virtual HRESULT QZ_STDCALL QueryInterface(REFIID riid, void** ppvObject) = 0;
        virtual ULONG QZ_STDCALL AddRef() = 0;
        virtual ULONG QZ_STDCALL Release() = 0;
#if defined(_MSC_VER)
        template <class Q>
        HRESULT QZ_STDCALL QueryInterface(Q** pp)
        {
            return QueryInterface(__uuidof(Q), (void**)pp);
        }
#endif
    };
}
#undef QZ_IUNKNOWN_DECLSPEC
#endif

typedef IUnknown QZIUnknownBase;

#else

namespace QZCom
{
struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef const GUID& REFIID;

// Slot order: QueryInterface, AddRef, Release.
struct IUnknown
{
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() {}
};
} // namespace QZCom

typedef QZCom::IUnknown QZIUnknownBase;

// The project's own sources use the short names.
#if defined(QZ_PROJECT_SOURCES)
using QZCom::GUID;
using QZCom::HRESULT;
using QZCom::IID;
using QZCom::IUnknown;
using QZCom::REFIID;
using QZCom::ULONG;
#endif

#endif

#endif
