// The log: printf-style formatting into UTF-8, one line per entry, to a sink.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "QZStandIn.h"
#include "TextCodec.h"
#include "XOs.h"

namespace
{
// Turns printf-style calls into UTF-8 text and hands each entry to the installed sink, or to a
// default file or stderr when there is none. Log formats first, without the lock, and then
// delivers under g_LogLock, which also guards the sink, its context and the default file.
// FormatInto parses the format itself because narrow text is GBK, wide text is QZWCHAR and the
// MSVC size prefixes must work on each platform. The lock is not recursive, so a sink must not
// call Log or the sink functions here.
std::mutex g_LogLock;
QZLogSink g_pfnSink = NULL;
void* g_pvSinkContext = NULL;
// Stays NULL when no file could be opened, and WriteDefault then uses stderr.
FILE* g_pDefaultFile = NULL;
// Set at the first default entry, so the environment is consulted once and a failed open is not
// repeated for each entry.
bool g_bDefaultFileChosen = false;

// The argument size a conversion asks for. It decides the type given to va_arg, which must match
// what the caller passed or the later arguments are misread.
enum XSizePrefix
{
    SIZE_INT,
    SIZE_CHAR,
    SIZE_SHORT,
    SIZE_LONG,
    SIZE_LONG_LONG,
    SIZE_SIZE_T,
    SIZE_INTMAX,
    SIZE_PTRDIFF,
    SIZE_LONG_DOUBLE,
    SIZE_INT64,
    SIZE_INT32,
    SIZE_WIDE,  // MSVC's %wc / %ws
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte Chinese
// character counts as one. uFrom must lie at the start of a character.
size_t CountCodePoints(const std::string& str, size_t uFrom)
{
    size_t uCount = 0;
    for (size_t i = uFrom; i < str.size(); ++i)
        if (((unsigned char)str[i] & 0xC0) != 0x80)
            ++uCount;
    return uCount;
}

// Pads the text appended since uFrom to nWidth characters.
void Pad(std::string& strOut, size_t uFrom, int nWidth, bool bLeft)
{
    size_t uCount = CountCodePoints(strOut, uFrom);
    if (nWidth <= 0 || uCount >= (size_t)nWidth)
        return;
    // Width is in characters, not bytes: two Chinese characters take 6 bytes, yet width 6 still
    // adds 4 spaces. Padding on the left goes in at uFrom, so earlier text is not moved.
    size_t uPad = (size_t)nWidth - uCount;
    if (bLeft)
        strOut.append(uPad, ' ');
    else
        strOut.insert(uFrom, uPad, ' ');
}

// The precision is tested before psz[n] is read, so text without a terminator is fine when a
// precision limits it. The count is in QZWCHAR units.
size_t WideLength(const QZWCHAR* psz, int nPrecision)
{
    size_t n = 0;
    while ((nPrecision < 0 || n < (size_t)nPrecision) && psz[n])
        ++n;
    return n;
}

// Walks the format once, appending to strOut. Each conversion takes its arguments from Args in
// order: a '*' width, then a '*' precision, then the value.
void FormatInto(std::string& strOut, const char* pszFormat, va_list Args)
{
    const char* p = pszFormat;
    while (*p)
    {
        const char* pszRun = p;
        while (*p && *p != '%')
            ++p;
        // Plain text is converted a whole run at a time, so a two-byte GBK character is not split.
        // Its second byte is 0x40 or higher and cannot be taken for '%' (0x25).
        if (p > pszRun)
            qzcodec::AppendGbkAsUtf8(strOut, pszRun, p - pszRun);
        if (!*p)
            break;

        // Keeps the place of the '%', so that an unfinished or unknown conversion can be copied
        // out as written.
        const char* pszSpec = p++;
        std::string strFlags;
        // strchr also finds the terminating zero, so *p has to be tested first or the loop would
        // run past the end of the format.
        while (*p && strchr("-+ #0", *p))
            strFlags.push_back(*p++);
        int nWidth = -1;
        if (*p == '*')
        {
            nWidth = va_arg(Args, int);
            // As in C, a negative '*' width means left-aligned: -8 becomes the '-' flag and width
            // 8.
            if (nWidth < 0)
            {
                strFlags.push_back('-');
                nWidth = -nWidth;
            }
            ++p;
        }
        else if (*p >= '0' && *p <= '9')
        {
            nWidth = 0;
            while (*p >= '0' && *p <= '9')
                nWidth = nWidth * 10 + (*p++ - '0');
        }
        int nPrecision = -1;
        if (*p == '.')
        {
            ++p;
            // A '.' without digits means precision 0. A negative '*' precision stays negative and
            // counts as not given in the tests below.
            nPrecision = 0;
            if (*p == '*')
            {
                nPrecision = va_arg(Args, int);
                ++p;
            }
            else
            {
                while (*p >= '0' && *p <= '9')
                    nPrecision = nPrecision * 10 + (*p++ - '0');
            }
        }
        // Longer prefixes are tested before their first letters: "hh" before "h", "ll" before "l",
        // and "I64" and "I32" before a bare "I", which is pointer-sized.
        XSizePrefix eSize = SIZE_INT;
        if (p[0] == 'h' && p[1] == 'h')
            eSize = SIZE_CHAR, p += 2;
        else if (p[0] == 'h')
            eSize = SIZE_SHORT, p += 1;
        else if (p[0] == 'l' && p[1] == 'l')
            eSize = SIZE_LONG_LONG, p += 2;
        else if (p[0] == 'l')
            eSize = SIZE_LONG, p += 1;
        else if (p[0] == 'z')
            eSize = SIZE_SIZE_T, p += 1;
        else if (p[0] == 'j')
            eSize = SIZE_INTMAX, p += 1;
        else if (p[0] == 't')
            eSize = SIZE_PTRDIFF, p += 1;
        else if (p[0] == 'L')
            eSize = SIZE_LONG_DOUBLE, p += 1;
        else if (p[0] == 'w')
            eSize = SIZE_WIDE, p += 1;
        else if (p[0] == 'I' && p[1] == '6' && p[2] == '4')
            eSize = SIZE_INT64, p += 3;
        else if (p[0] == 'I' && p[1] == '3' && p[2] == '2')
            eSize = SIZE_INT32, p += 3;
        else if (p[0] == 'I')
            eSize = SIZE_SIZE_T, p += 1;

        char chConv = *p;
        // The format ended inside a conversion, as in "50%". What was read since the '%' is plain
        // ASCII and can be appended without conversion.
        if (!chConv)
        {
            strOut.append(pszSpec);
            break;
        }
        ++p;
        bool bLeft = strFlags.find('-') != std::string::npos;

        // The numeric conversions go through the C library with the argument
        // widened to a type we know.
        std::string strSpec = "%" + strFlags;
        // A '*' has been replaced by its number, so the rebuilt conversion takes exactly one
        // argument: "%-*d" with 6 becomes "%-6lld".
        if (nWidth >= 0)
            strSpec += std::to_string(nWidth);
        if (nPrecision >= 0)
            strSpec += "." + std::to_string(nPrecision);
        // snprintf is bounded by this buffer, so a very large width or precision cuts the number
        // at 511 bytes instead of overrunning it.
        char szNumber[512];
        size_t uFrom = strOut.size();
        switch (chConv)
        {
        case 'd':
        case 'i':
        {
            long long nValue;
            switch (eSize)
            {
            case SIZE_LONG: nValue = va_arg(Args, long); break;
            case SIZE_LONG_LONG:
            case SIZE_INT64: nValue = va_arg(Args, long long); break;
            case SIZE_SIZE_T:
            case SIZE_PTRDIFF: nValue = va_arg(Args, ptrdiff_t); break;
            case SIZE_INTMAX: nValue = va_arg(Args, intmax_t); break;
            // char and short arguments are promoted to int in a variadic call, so they are fetched
            // as int and narrowed afterwards: 300 with %hhd prints 44.
            case SIZE_CHAR: nValue = (signed char)va_arg(Args, int); break;
            case SIZE_SHORT: nValue = (short)va_arg(Args, int); break;
            default: nValue = va_arg(Args, int); break;
            }
            strSpec += "lld";
            snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), nValue);
            strOut.append(szNumber);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        {
            unsigned long long uValue;
            switch (eSize)
            {
            case SIZE_LONG: uValue = va_arg(Args, unsigned long); break;
            case SIZE_LONG_LONG:
            case SIZE_INT64: uValue = va_arg(Args, unsigned long long); break;
            case SIZE_SIZE_T: uValue = va_arg(Args, size_t); break;
            case SIZE_PTRDIFF: uValue = (size_t)va_arg(Args, ptrdiff_t); break;
            case SIZE_INTMAX: uValue = va_arg(Args, uintmax_t); break;
            // Narrowing removes the sign extension of a promoted argument: -1 with %hhx prints ff,
            // not ffffffff.
            case SIZE_CHAR: uValue = (unsigned char)va_arg(Args, unsigned int); break;
            case SIZE_SHORT: uValue = (unsigned short)va_arg(Args, unsigned int); break;
            default: uValue = va_arg(Args, unsigned int); break;
            }
            // The value is now unsigned long long whatever the caller passed, so the prefix is
            // replaced to match: 255 with "%08x" goes out as "%08llx" and prints 000000ff.
            strSpec += "ll";
            strSpec.push_back(chConv);
            snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), uValue);
            strOut.append(szNumber);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
        {
            // long double and double are passed differently, so the type fetched must follow the L
            // prefix. A float arrives as double.
            if (eSize == SIZE_LONG_DOUBLE)
            {
                strSpec += "L";
                strSpec.push_back(chConv);
                snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), va_arg(Args, long double));
            }
            else
            {
                strSpec.push_back(chConv);
                snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), va_arg(Args, double));
            }
            strOut.append(szNumber);
            break;
        }
        case 'p':
        {
            strSpec += "p";
            snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), va_arg(Args, void*));
            strOut.append(szNumber);
            break;
        }
        case 'c':
        case 'C':
        {
            // %c is narrow unless prefixed with l or w; %C is wide unless prefixed with h.
            bool bWide = (chConv == 'C') ? eSize != SIZE_SHORT : (eSize == SIZE_LONG || eSize == SIZE_WIDE);
            int nChar = va_arg(Args, int);
            if (bWide)
            {
                QZWCHAR wch = (QZWCHAR)nChar;
                qzcodec::AppendWideAsUtf8(strOut, &wch, 1);
            }
            else
            {
                char ch = (char)nChar;
                qzcodec::AppendGbkAsUtf8(strOut, &ch, 1);
            }
            Pad(strOut, uFrom, nWidth, bLeft);
            break;
        }
        case 's':
        case 'S':
        {
            // %S is MSVC's wide string in a narrow format, %hS its narrow one.
            bool bWide = (chConv == 'S') ? eSize != SIZE_SHORT : (eSize == SIZE_LONG || eSize == SIZE_WIDE);
            if (bWide)
            {
                const QZWCHAR* pszWide = va_arg(Args, const QZWCHAR*);
                // A null pointer prints "(null)" in full, whatever the precision, and is still
                // padded to the width.
                if (pszWide)
                    qzcodec::AppendWideAsUtf8(strOut, pszWide, WideLength(pszWide, nPrecision));
                else
                    strOut.append("(null)");
            }
            else
            {
                const char* pszNarrow = va_arg(Args, const char*);
                if (pszNarrow)
                {
                    // The precision limits the GBK bytes read, before conversion: "%.4s" takes at
                    // most two double-byte characters. strnlen stops there, so such text needs no
                    // terminator.
                    size_t uLength = nPrecision >= 0 ? strnlen(pszNarrow, nPrecision) : strlen(pszNarrow);
                    qzcodec::AppendGbkAsUtf8(strOut, pszNarrow, uLength);
                }
                else
                {
                    strOut.append("(null)");
                }
            }
            Pad(strOut, uFrom, nWidth, bLeft);
            break;
        }
        // The argument is still fetched, so that the conversions after it get their own.
        case 'n':
            // Never write through a log argument.
            (void)va_arg(Args, void*);
            break;
        case '%':
            strOut.push_back('%');
            break;
        default:
            // Not a conversion we know: keep the text as it stands.
            qzcodec::AppendGbkAsUtf8(strOut, pszSpec, p - pszSpec);
            break;
        }
    }
}

// Returns NULL for an unknown level, and WriteDefault then prints its number, such as LEVEL7.
const char* LevelName(int nLevel)
{
    switch (nLevel)
    {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARNING: return "WARNING";
    case LOG_ERROR: return "ERROR";
    default: return NULL;
    }
}

// Called under g_LogLock.
void WriteDefault(int nLevel, const std::string& strText)
{
    if (!g_bDefaultFileChosen)
    {
        g_bDefaultFileChosen = true;
        g_pDefaultFile = XOsOpenFileNamedByEnv("QZ_LOG_FILE", "a");
    }
    FILE* pOut = g_pDefaultFile ? g_pDefaultFile : stderr;

    XOsLocalTime Local;
    XOsGetLocalTime(&Local);
    // Declared out here because pszLevel may point into it until the head is formatted.
    char szLevel[16];
    const char* pszLevel = LevelName(nLevel);
    if (!pszLevel)
    {
        snprintf(szLevel, sizeof(szLevel), "LEVEL%d", nLevel);
        pszLevel = szLevel;
    }
    char szHead[96];
    snprintf(szHead, sizeof(szHead), "%04d-%02d-%02d %02d:%02d:%02d.%03d %s ", Local.nYear, Local.nMonth,
             Local.nDay, Local.nHour, Local.nMinute, Local.nSecond, Local.nMillisecond, pszLevel);
    // One entry is one line, whatever the logged names hold.
    std::string strLine = szHead;
    strLine.reserve(strLine.size() + strText.size() + 1);
    // Line breaks become the two characters \n or \r. No byte of a multi-byte UTF-8 character
    // equals either one, so going byte by byte is enough.
    for (char ch : strText)
    {
        if (ch == '\n')
            strLine += "\\n";
        else if (ch == '\r')
            strLine += "\\r";
        else
            strLine.push_back(ch);
    }
    strLine.push_back('\n');
    fwrite(strLine.data(), 1, strLine.size(), pOut);
    // Flushed after each entry, so that a crash later on does not lose it in the stdio buffer.
    fflush(pOut);
}
}  // namespace

void Log(LogType eLevel, const char* pszFormat, ...)
{
    // Formatting and output may change errno. It is put back at the end, so a caller can log
    // between a failed call and its own look at errno.
    int nSavedErrno = errno;
    std::string strText;
    // A null format still delivers an entry, with empty text.
    if (pszFormat)
    {
        va_list Args;
        va_start(Args, pszFormat);
        FormatInto(strText, pszFormat, Args);
        va_end(Args);
    }
    {
        // The sink is called under the lock, so that once QZ_SetLogSink has
        // returned the previous sink is no longer running.
        std::lock_guard<std::mutex> Guard(g_LogLock);
        // The text belongs to this call, so a sink that needs it later must copy it.
        if (g_pfnSink)
            g_pfnSink(g_pvSinkContext, (int)eLevel, strText.c_str());
        else
            WriteDefault((int)eLevel, strText);
    }
    errno = nSavedErrno;
}

void QZ_SetLogSink(QZLogSink pfnSink, void* pvContext)
{
    int nSavedErrno = errno;
    // Waits for an entry being delivered, so the old context can be freed once this function
    // returns.
    std::lock_guard<std::mutex> Guard(g_LogLock);
    g_pfnSink = pfnSink;
    // NULL brings back the default output. The context is cleared with it, so QZ_GetLogSink does
    // not report a stale one.
    g_pvSinkContext = pfnSink ? pvContext : NULL;
    errno = nSavedErrno;
}

void QZ_GetLogSink(QZLogSink* ppfnSink, void** ppvContext)
{
    // Both values are read under one lock, so they belong to the same QZ_SetLogSink call. Either
    // pointer may be NULL.
    std::lock_guard<std::mutex> Guard(g_LogLock);
    if (ppfnSink)
        *ppfnSink = g_pfnSink;
    if (ppvContext)
        *ppvContext = g_pvSinkContext;
}
