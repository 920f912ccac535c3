// Basic types shared by the downloader, its platform library and its host.
// A game includes this through DownloaderX86.h: it needs nothing but the
// compiler's own headers, and C++11 or later (char16_t, outside Windows).
#ifndef QZ_TYPES_H
#define QZ_TYPES_H

// Microsoft's compiler reports 199711L unless /Zc:__cplusplus is given.
#if !defined(_MSC_VER) && defined(__cplusplus) && __cplusplus < 201103L
#error "the downloader's headers need C++11 or later"
#endif

#include <stddef.h>
#include <stdint.h>

// Wide text is UTF-16 everywhere: wchar_t on Windows, char16_t elsewhere.
#if defined(_WIN32)
typedef wchar_t QZWCHAR;
#define QZW(s) L##s
#else
typedef char16_t QZWCHAR;
#define QZW(s) u##s
#endif

// The wide string of the project's own sources (every target of the
// build defines QZ_PROJECT_SOURCES); a game has its own.
#if defined(QZ_PROJECT_SOURCES)
#include <string>
typedef std::basic_string<QZWCHAR> XWString;
#endif

// COM calling convention for interfaces the host calls through a vtable;
// the one of every free function and callback, written out so that a game
// built with another default (/Gz, /Gv) binds the same names.
#if defined(_WIN32) && !defined(_WIN64)
#define QZ_STDCALL __stdcall
#define QZ_CDECL __cdecl
#else
#define QZ_STDCALL
#define QZ_CDECL
#endif

// What a library's own declarations carry to export a name, and what its
// users' copies carry to import it.
#if defined(_WIN32)
#define QZ_DLL_EXPORT __declspec(dllexport)
#define QZ_DLL_IMPORT __declspec(dllimport)
#else
#define QZ_DLL_EXPORT __attribute__((visibility("default")))
#define QZ_DLL_IMPORT __attribute__((visibility("default")))
#endif

// Import/export of the platform library (DuziroroV86).
#if defined(QZ_BUILDING_PLATFORM)
#define QZ_PLATFORM_API QZ_DLL_EXPORT
#else
#define QZ_PLATFORM_API QZ_DLL_IMPORT
#endif

#endif
