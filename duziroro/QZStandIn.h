// Extensions of our stand-in platform library, beyond what the downloader
// takes from the maker's library: test hooks and settings.
//
// How the stand-in behaves where the maker's library is closed:
// - Log: one line per entry, "YYYY-MM-DD HH:MM:SS.mmm LEVEL text", UTF-8,
//   to stderr or to the file that QZ_LOG_FILE names (appended). Narrow text
//   (format and %s) is GBK; bytes that do not convert appear as \xNN, and so
//   do the stray bytes that encoding 2 keeps in wide names (U+DC80..U+DCFF).
//   Line ends inside an entry are written as \r and \n. errno is kept.
// - Ini files: [section] and key=value lines; lines starting with ";" or "#"
//   are comments; blanks around names and values are cut, the value is kept
//   otherwise (no quote stripping, no inline comments); names match without
//   regard to ASCII case; the first occurrence of a key wins, also across
//   repeated section headers; a UTF-8 BOM is skipped. An integer is an
//   optional sign and leading digits ("1 ; on" reads 1), saturated to int.
//   The path is UTF-8 (encoding 2); the second argument of OpenIniFile is
//   ignored: files are only read.
// - Text: 0 is GBK (iconv CP936), 1 UTF-8 (U+FFFD per ill-formed subpart
//   coming in, "?" for lone surrogates going out), 2 UTF-8 that keeps each
//   stray byte as U+DC80..U+DCFF and gives it back.
// - Translate returns its argument.
#ifndef QZ_STANDIN_H
#define QZ_STANDIN_H

#include "QZPlatform.h"

// A log sink receives every entry: its level and its text as UTF-8, without
// time stamp or line end. Null restores the default sink (stderr, or the file
// named by the environment variable QZ_LOG_FILE).
typedef void (*QZLogSink)(void* pvContext, int nLevel, const char* pszUtf8Text);
// The sink is called under the log's lock: once QZ_SetLogSink returns, the
// previous sink runs no more.
QZ_PLATFORM_API void QZ_SetLogSink(QZLogSink pfnSink, void* pvContext);
// The sink installed now (null for the default), so that it can be put back.
QZ_PLATFORM_API void QZ_GetLogSink(QZLogSink* ppfnSink, void** ppvContext);

#endif
