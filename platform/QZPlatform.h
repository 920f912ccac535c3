// What the downloader takes from its platform library (DuziroroV86).
#ifndef QZ_PLATFORM_H
#define QZ_PLATFORM_H

#include "IFilePackage.h"
#include "QZTypes.h"
#include "XThread.h"

// The run-time library's stream, under the name its headers give it, so that
// these declarations need none of them (and keep their decorated names).
#if defined(_WIN32)
struct _iobuf;
typedef struct _iobuf FILE;
#else
#include <stdio.h>
#endif

// ---------------------------------------------------------------- ini files
struct IIniFile
{
    // Nonzero when the key exists; the value is truncated to the buffer and
    // always zero-terminated.
    virtual int GetString(const char* pszSection, const char* pszKey, char* pszBuffer, unsigned int uBufferSize) = 0;
    // Nonzero when the key exists and holds a number; *pnValue is left
    // unchanged otherwise.
    virtual int GetInteger(const char* pszSection, const char* pszKey, int* pnValue) = 0;
    // Frees the object.
    virtual void Release() = 0;

protected:
    ~IIniFile() {}
};

// Null when the file cannot be opened.
QZ_PLATFORM_API IIniFile* OpenIniFile(const QZWCHAR* pszFileName, int nFlags);

// ------------------------------------------------------------------ logging
enum LogType
{
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARNING = 2,
    LOG_ERROR = 3,
};

// printf-style narrow format: "%s" takes narrow text (text value 0), "%ls"
// and "%ws" take QZWCHAR strings.
QZ_PLATFORM_API void Log(LogType eLevel, const char* pszFormat, ...);

// -------------------------------------------------------------- translation
QZ_PLATFORM_API const char* Translate(const char* pszText);

// ------------------------------------------------------------------ threads
// XThread: XThread.h (part of the downloader's public headers, since
// XDownloader holds one).

// ---------------------------------------------------------- text conversion
enum XEncode
{
    XENCODE_GBK = 0,       // code page 936
    XENCODE_UTF8 = 1,      // plain UTF-8
    XENCODE_UTF8_RAW = 2,  // UTF-8 that round-trips any byte string
};

// Narrow to wide. Never fails; what does not map becomes "?" (value 0) or a
// replacement (value 1); value 2 keeps stray bytes as U+DC80..U+DCFF.
class QZ_PLATFORM_API XT2W
{
public:
    XT2W(const char* pszText, XEncode eEncode);
    XT2W(const char* pszText, size_t uLength, XEncode eEncode);
    ~XT2W();
    operator const QZWCHAR*() const { return m_pszText; }
    const QZWCHAR* c_str() const { return m_pszText; }
    size_t length() const { return m_uLength; }

private:
    XT2W(const XT2W&) = delete;
    XT2W& operator=(const XT2W&) = delete;
    QZWCHAR* m_pszText;
    size_t m_uLength;
};

// Wide to narrow. Never fails; what does not map becomes "?".
class QZ_PLATFORM_API XW2T
{
public:
    XW2T(const QZWCHAR* pszText, XEncode eEncode);
    ~XW2T();
    operator const char*() const { return m_pszText; }
    const char* c_str() const { return m_pszText; }
    size_t length() const { return m_uLength; }

private:
    XW2T(const XW2T&) = delete;
    XW2T& operator=(const XW2T&) = delete;
    char* m_pszText;
    size_t m_uLength;
};

// ------------------------------------------------------------ misc services
// zlib's crc32: QZ_CRC32(0, p, n) == crc32(0, p, n).
QZ_PLATFORM_API unsigned int QZ_CRC32(unsigned int uSeed, const void* pvData, unsigned int uLength);
// Nonzero with the size of a stream opened for reading.
QZ_PLATFORM_API int QZ_GetFileSize(uint64_t* puSize, FILE* pFile);
// Milliseconds from a monotonic clock, wrapping at 32 bits.
QZ_PLATFORM_API unsigned int QZ_GetTickCount();

// ------------------------------------------------------------ cache package
// A new, unopened package; null on failure.
QZ_PLATFORM_API IFilePackage* CreateFilePackInterface();

#endif
