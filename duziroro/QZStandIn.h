// Extensions of our stand-in platform library, beyond what the downloader
// takes from the maker's library: test hooks and settings.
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
