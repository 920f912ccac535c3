// Basic types shared by the downloader, its platform library and its host.
// A game includes this through DownloaderX86.h: it needs nothing but the
// compiler's own headers.
#ifndef QZ_TYPES_H
#define QZ_TYPES_H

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

// COM calling convention for interfaces the host calls through a vtable.
#if defined(_WIN32) && !defined(_WIN64)
#define QZ_STDCALL __stdcall
#else
#define QZ_STDCALL
#endif

// Import/export of the platform library (DuziroroV86).
#if defined(_WIN32)
#if defined(QZ_BUILDING_PLATFORM)
#define QZ_PLATFORM_API __declspec(dllexport)
#else
#define QZ_PLATFORM_API __declspec(dllimport)
#endif
#else
#define QZ_PLATFORM_API __attribute__((visibility("default")))
#endif

// Import/export of the downloader library (DownloaderX86).
#if defined(_WIN32)
#if defined(QZ_BUILDING_DOWNLOADER)
#define QZ_DOWNLOADER_API __declspec(dllexport)
#else
#define QZ_DOWNLOADER_API __declspec(dllimport)
#endif
#else
#define QZ_DOWNLOADER_API __attribute__((visibility("default")))
#endif

// Length of a zero-terminated wide string, in code units.
inline size_t QZWcsLen(const QZWCHAR* psz)
{
    size_t n = 0;
    while (psz[n])
        ++n;
    return n;
}

#endif
