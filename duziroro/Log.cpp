// The log: printf-style formatting into UTF-8, one line per entry, to a sink.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "QZStandIn.h"
#include "TextCodec.h"
#include "XOs.h"
#include "XOsErrno.h"
#include "XWideFormat.h"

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

// The spec of a conversion as the C library reads it.
std::string CSpec(const XFormatSpec& Spec)
{
    std::string strSpec = "%";
    if (Spec.bLeft)
        strSpec.push_back('-');
    if (Spec.bPlus)
        strSpec.push_back('+');
    if (Spec.bSpace)
        strSpec.push_back(' ');
    if (Spec.bAlternate)
        strSpec.push_back('#');
    if (Spec.bZero)
        strSpec.push_back('0');
    if (Spec.nWidth >= 0)
        strSpec += std::to_string(Spec.nWidth);
    if (Spec.nPrecision >= 0)
        strSpec += "." + std::to_string(Spec.nPrecision);
    return strSpec;
}

// The argument of %d and %i, by its size prefix.
long long SignedArgument(XFormatSize eSize, va_list& Args)
{
    switch (eSize)
    {
    case XFORMAT_SIZE_LONG: return va_arg(Args, long);
    case XFORMAT_SIZE_LONG_LONG: return va_arg(Args, long long);
    case XFORMAT_SIZE_SIZE_T:
    case XFORMAT_SIZE_PTRDIFF: return va_arg(Args, ptrdiff_t);
    case XFORMAT_SIZE_INTMAX: return va_arg(Args, intmax_t);
    case XFORMAT_SIZE_CHAR: return (signed char)va_arg(Args, int);
    case XFORMAT_SIZE_SHORT: return (short)va_arg(Args, int);
    default: return va_arg(Args, int);
    }
}

// The argument of %u, %x, %X and %o, by its size prefix.
unsigned long long UnsignedArgument(XFormatSize eSize, va_list& Args)
{
    switch (eSize)
    {
    case XFORMAT_SIZE_LONG: return va_arg(Args, unsigned long);
    case XFORMAT_SIZE_LONG_LONG: return va_arg(Args, unsigned long long);
    case XFORMAT_SIZE_SIZE_T: return va_arg(Args, size_t);
    case XFORMAT_SIZE_PTRDIFF: return (size_t)va_arg(Args, ptrdiff_t);
    case XFORMAT_SIZE_INTMAX: return va_arg(Args, uintmax_t);
    case XFORMAT_SIZE_CHAR: return (unsigned char)va_arg(Args, unsigned int);
    case XFORMAT_SIZE_SHORT: return (unsigned short)va_arg(Args, unsigned int);
    default: return va_arg(Args, unsigned int);
    }
}

// %c, %C, %s and %S, padded to the width in characters. %S and %C are
// MSVC's wide text in a narrow format, %hS and %hC its narrow text.
void AppendText(std::string& strOut, char chConv, const XFormatSpec& Spec, XFormatSize eSize, va_list& Args)
{
    size_t uFrom = strOut.size();
    bool bWide = (chConv == 'C' || chConv == 'S') ? eSize != XFORMAT_SIZE_SHORT
                                                  : (eSize == XFORMAT_SIZE_LONG || eSize == XFORMAT_SIZE_WIDE);
    if (chConv == 'c' || chConv == 'C')
    {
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
    }
    else if (bWide)
    {
        const QZWCHAR* pszWide = va_arg(Args, const QZWCHAR*);
        if (pszWide)
            qzcodec::AppendWideAsUtf8(strOut, pszWide, WideLength(pszWide, Spec.nPrecision));
        else
            strOut.append("(null)");
    }
    else
    {
        const char* pszNarrow = va_arg(Args, const char*);
        if (pszNarrow)
        {
            size_t uLength = Spec.nPrecision >= 0 ? strnlen(pszNarrow, Spec.nPrecision) : strlen(pszNarrow);
            qzcodec::AppendGbkAsUtf8(strOut, pszNarrow, uLength);
        }
        else
        {
            strOut.append("(null)");
        }
    }
    Pad(strOut, uFrom, Spec.nWidth, Spec.bLeft);
}

// One conversion with its argument; 0 for a conversion we do not know.
int AppendConversion(std::string& strOut, char chConv, const XFormatSpec& Spec, XFormatSize eSize, va_list& Args)
{
    // The numeric conversions go through the C library with the argument
    // widened to a type we know.
    std::string strSpec = CSpec(Spec);
    char szNumber[512];
    switch (chConv)
    {
    case 'd':
    case 'i':
        strSpec += "lld";
        snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), SignedArgument(eSize, Args));
        break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        strSpec += "ll";
        strSpec.push_back(chConv);
        snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), UnsignedArgument(eSize, Args));
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (eSize == XFORMAT_SIZE_LONG_DOUBLE)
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
        break;
    case 'p':
        strSpec += "p";
        snprintf(szNumber, sizeof(szNumber), strSpec.c_str(), va_arg(Args, void*));
        break;
    case 'c':
    case 'C':
    case 's':
    case 'S':
        AppendText(strOut, chConv, Spec, eSize, Args);
        return 1;
    case 'n':
        // Never write through a log argument.
        (void)va_arg(Args, void*);
        return 1;
    case '%':
        strOut.push_back('%');
        return 1;
    default:
        return 0;
    }
    strOut.append(szNumber);
    return 1;
}

// Narrow text is GBK, wide text UTF-16; both come out as UTF-8. base/'s
// parser reads each spec.
void FormatInto(std::string& strOut, const char* pszFormat, va_list& Args)
{
    const char* p = pszFormat;
    while (*p)
    {
        const char* pszRun = p;
        while (*p && *p != '%')
            ++p;
        if (p > pszRun)
            qzcodec::AppendGbkAsUtf8(strOut, pszRun, p - pszRun);
        if (!*p)
            break;

        const char* pszSpec = p++;
        XFormatSpec Spec;
        XFormatSize eSize;
        if (!XParseFormatSpec(p, Args, &Spec, &eSize))
        {
            // A width or precision past INT_MAX: the text as it stands.
            qzcodec::AppendGbkAsUtf8(strOut, pszSpec, p - pszSpec);
            continue;
        }
        char chConv = *p;
        if (!chConv)
        {
            strOut.append(pszSpec);
            break;
        }
        ++p;
        // Not a conversion we know: keep the text as it stands.
        if (!AppendConversion(strOut, chConv, Spec, eSize, Args))
            qzcodec::AppendGbkAsUtf8(strOut, pszSpec, p - pszSpec);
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
    XOsErrnoKeeper Errno;
    std::string strText;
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
        if (g_pfnSink)
            g_pfnSink(g_pvSinkContext, (int)eLevel, strText.c_str());
        else
            WriteDefault((int)eLevel, strText);
    }
}

void QZ_SetLogSink(QZLogSink pfnSink, void* pvContext)
{
    XOsErrnoKeeper Errno;
    std::lock_guard<std::mutex> Guard(g_LogLock);
    g_pfnSink = pfnSink;
    g_pvSinkContext = pfnSink ? pvContext : NULL;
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
