// The failure log of every check: the condition's source text, the unit's
// source file, the line and the function's qualified name, then a jump to
// the function's single failure exit (label Exit0).
//
// Each source file defines QZ_THIS_FILE ("FileTree.cpp"); each function that
// checks names itself with QZ_FUNCTION("XFileTreeFolder::Load"). A function
// whose failures log under another's name (the function that it was split
// from, or that the log line stands for) says so with QZ_FUNCTION_AS or
// QZLOG_FAILED_AS, so that the label reads as a label, not as a slip.
#ifndef QZ_FAILLOG_H
#define QZ_FAILLOG_H

#include "QZPlatform.h"

// Elements of an array.
#define QZ_COUNTOF(a) (sizeof(a) / sizeof((a)[0]))
// The same count as checks spell it, so that their failure texts read as
// Windows code reads; int, as the results that it bounds are.
#undef _countof
#define _countof(a) ((int)QZ_COUNTOF(a))

#define QZ_FAILED_JUMP_FORMAT "QZLOG_FAILED_JUMP(%s) at %s:%d in %s"

#define QZ_FUNCTION(name) static const char s_szQzFunction[] = name
// Every check of this function logs as the named one.
#define QZ_FUNCTION_AS(name) QZ_FUNCTION(name)

// Logs the failed check without jumping.
#define QZLOG_FAILED(text) Log(LOG_ERROR, QZ_FAILED_JUMP_FORMAT, text, QZ_THIS_FILE, __LINE__, s_szQzFunction)
// The same line as the named function would log it.
#define QZLOG_FAILED_AS(text, function) Log(LOG_ERROR, QZ_FAILED_JUMP_FORMAT, text, QZ_THIS_FILE, __LINE__, function)

#define QZLOG_PROCESS_ERROR(cond)        \
    do                                   \
    {                                    \
        if (!(cond))                     \
        {                                \
            QZLOG_FAILED(#cond);         \
            goto Exit0;                  \
        }                                \
    } while (0)

#endif
