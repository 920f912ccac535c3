// XWFormat: printf-style wide formatting that fits or fails.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <string>

#include "XWideFormat.h"

namespace
{

std::string Narrow(const XWString& strText)
{
    std::string strOut;
    for (QZWCHAR c : strText)
    {
        if (c < 0x80)
            strOut += (char)c;
        else
        {
            char szEscape[16];
            snprintf(szEscape, sizeof(szEscape), "\\u%04X", (unsigned)c);
            strOut += szEscape;
        }
    }
    return strOut;
}

// Formats into a buffer of uCount units, guarded by a canary behind it.
struct XFormatted
{
    int nRetCode;
    XWString strText;
    int bCanaryIntact;
};

// The buffer has four units more than XWFormatV is told of, all filled with 0xBEEF. Writing even
// one unit too many, such as a terminator at index uCount, changes the canary and stays inside the
// allocation.
XFormatted Format(size_t uCount, const QZWCHAR* pszFormat, ...)
{
    XWString strBuffer(uCount + 4, (QZWCHAR)0xBEEF);
    va_list args;
    va_start(args, pszFormat);
    XFormatted Result;
    Result.nRetCode = XWFormatV(&strBuffer[0], uCount, pszFormat, args);
    va_end(args);
    // With a count of 0 there is no room even for a terminator, so the buffer holds only filler
    // and is not read as text.
    Result.strText = uCount > 0 ? XWString(strBuffer.c_str()) : XWString();
    Result.bCanaryIntact = strBuffer[uCount] == 0xBEEF;
    return Result;
}

// The first variadic argument is the format. 256 units are ample for the cases below, so the
// return code must be the length in units without the terminator.
#define EXPECT_FORMAT(expected, ...)                                        \
    do                                                                      \
    {                                                                       \
        XFormatted Got = Format(256, __VA_ARGS__);                          \
        XWString strExpected = (expected);                                  \
        EXPECT_EQ(Narrow(Got.strText), Narrow(strExpected)) << #__VA_ARGS__; \
        EXPECT_EQ(Got.nRetCode, (int)strExpected.size()) << #__VA_ARGS__;   \
    } while (0)

TEST(WideFormatTest, Strings)
{
    const QZWCHAR* pszWide = QZW("文件.txt");
    EXPECT_FORMAT(QZW("[文件.txt]"), QZW("[%s]"), pszWide);
    EXPECT_FORMAT(QZW("[文件.txt]"), QZW("[%ls]"), pszWide);
    EXPECT_FORMAT(QZW("[文件.txt]"), QZW("[%ws]"), pszWide);
    EXPECT_FORMAT(QZW("[narrow]"), QZW("[%hs]"), "narrow");
    EXPECT_FORMAT(QZW("[narrow]"), QZW("[%S]"), "narrow");
    EXPECT_FORMAT(QZW("错误"), QZW("%hs"), "\xE9\x94\x99\xE8\xAF\xAF");  // UTF-8 narrow text
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_FORMAT(QZW("a\uFFFDb"), QZW("%hs"), "a\xFF" "b");               // a byte that is no UTF-8
    // Narrow text decodes as the text converters do: one U+FFFD for each
    // ill-formed subpart, not for each of its bytes.
    EXPECT_FORMAT(QZW("a\uFFFDb"), QZW("%hs"), "a\xE9\x94" "b");
    // C0 cannot start a valid sequence and AF is a lone continuation byte, so these are two
    // ill-formed subparts and give two U+FFFD.
    EXPECT_FORMAT(QZW("\uFFFD\uFFFD|"), QZW("%hs|"), "\xC0\xAF");
    // Three bytes of a four-byte sequence are one subpart. The width counts the decoded text, so a
    // single U+FFFD in width 2 gets one space.
    EXPECT_FORMAT(QZW("[ \uFFFD]"), QZW("[%2hs]"), "\xF0\x9F\x98");
    EXPECT_FORMAT(QZW("(null)"), QZW("%s"), (const QZWCHAR*)nullptr);
    EXPECT_FORMAT(QZW("(null)"), QZW("%hs"), (const char*)nullptr);
    EXPECT_FORMAT(QZW("  abc|abc  |ab|"), QZW("%5s|%-5s|%.2s|"), QZW("abc"), QZW("abc"), QZW("abcdef"));
    // Both stars take an int from the arguments, width first: precision 2 cuts abc to ab, and
    // width 5 adds three spaces.
    EXPECT_FORMAT(QZW("   ab"), QZW("%*.*s"), 5, 2, QZW("abc"));
    EXPECT_FORMAT(QZW("x"), QZW("%.1s"), QZW("x\U0001F600"));
    // A surrogate pair is never cut.
    EXPECT_FORMAT(QZW("x"), QZW("%.2s"), QZW("x\U0001F600"));
    // Precision counts units: x takes one and U+1F600 two, so 3 is the smallest that holds the
    // pair. Precision 2 would end between its halves and gives only x.
    EXPECT_FORMAT(QZW("x\U0001F600"), QZW("%.3s"), QZW("x\U0001F600"));
    // Text put in by %s is not scanned again, and %% followed by c yields a plain %c without using
    // an argument.
    EXPECT_FORMAT(QZW("/a/b%c"), QZW("%s%%c"), QZW("/a/b"));
}

TEST(WideFormatTest, Integers)
{
    EXPECT_FORMAT(QZW("0 -1 42"), QZW("%d %i %u"), 0, -1, 42u);
    EXPECT_FORMAT(QZW("-2147483648 2147483647"), QZW("%d %d"), INT_MIN, INT_MAX);
    EXPECT_FORMAT(QZW("4294967295"), QZW("%u"), UINT_MAX);
    EXPECT_FORMAT(QZW("ff FF 0xff 0XFF 17"), QZW("%x %X %#x %#X %o"), 255u, 255u, 255u, 255u, 15u);
    EXPECT_FORMAT(QZW("-9223372036854775808"), QZW("%lld"), (long long)INT64_MIN);
    EXPECT_FORMAT(QZW("-9223372036854775808"), QZW("%I64d"), (long long)INT64_MIN);
    EXPECT_FORMAT(QZW("18446744073709551615"), QZW("%I64u"), (unsigned long long)UINT64_MAX);
    EXPECT_FORMAT(QZW("FFFFFFFFFFFFFFFF"), QZW("%llX"), (unsigned long long)UINT64_MAX);
    EXPECT_FORMAT(QZW("-5 7"), QZW("%ld %lu"), -5L, 7UL);
    // The h prefix cuts the int to 16 bits before conversion: 0xFFFF is -1 when signed and 65535
    // when unsigned.
    EXPECT_FORMAT(QZW("-1 65535"), QZW("%hd %hu"), 0xFFFF, 0xFFFF);
    EXPECT_FORMAT(QZW("123"), QZW("%zu"), (size_t)123);
    // Zero padding goes between sign and digits, and the sign counts towards the width: -42 in
    // width 5 is -0042.
    EXPECT_FORMAT(QZW("[   42][42   ][00042][-0042]"), QZW("[%5d][%-5d][%05d][%05d]"), 42, 42, 42, -42);
    // Precision is the least number of digits and width pads around them, so 7 becomes 007 and
    // then two spaces plus 007. Precision 0 prints the value 0 as no digits at all.
    EXPECT_FORMAT(QZW("[  007][007][]"), QZW("[%5.3d][%.3d][%.0d]"), 7, 7, 0);
    EXPECT_FORMAT(QZW("[+3][ 3][-3]"), QZW("[%+d][% d][%+d]"), 3, 3, -3);
    EXPECT_FORMAT(QZW("[0000ABCD]"), QZW("[%08X]"), 0xABCDu);
    EXPECT_FORMAT(QZW("[   -7]"), QZW("[%*d]"), 5, -7);
    // A negative width from a star means left alignment with its absolute value.
    EXPECT_FORMAT(QZW("[-7   ]"), QZW("[%*d]"), -5, -7);
    EXPECT_FORMAT(QZW("RespondCode:404"), QZW("RespondCode:%d"), 404);
}

TEST(WideFormatTest, Characters)
{
    EXPECT_FORMAT(QZW("[A][中][  x][b]"), QZW("[%c][%c][%3c][%hc]"), 'A', (int)QZW('中'), 'x', 'b');
    EXPECT_FORMAT(QZW("%"), QZW("%%"));
}

TEST(WideFormatTest, FitsOrFailsAtTheLimit)
{
    const XWString str511(511, QZW('a'));
    const XWString str512(512, QZW('a'));

    struct XLimitCase
    {
        const char* pszName;
        XFormatted Got;
        int nExpected;  // -1: fails
    };
    // The rule at the limit is that the text and its terminator must both fit: 511 units pass in
    // 512 and 512 fail. The same edge is reached by literal text, by %s, by padding and by a
    // number after a string, since each could miss the check on its own.
    const XLimitCase Cases[] = {
        {"511 literal units in 512", Format(512, str511.c_str()), 511},
        {"512 literal units in 512", Format(512, str512.c_str()), -1},
        {"511 from %s in 512", Format(512, QZW("%s"), str511.c_str()), 511},
        {"512 from %s in 512", Format(512, QZW("%s"), str512.c_str()), -1},
        {"511 from a width in 512", Format(512, QZW("%511d"), 1), 511},
        {"512 from a width in 512", Format(512, QZW("%512d"), 1), -1},
        {"510 plus a number in 512", Format(512, QZW("%s%d"), str511.c_str() + 1, 7), 511},
        {"511 plus a number in 512", Format(512, QZW("%s%d"), str511.c_str(), 7), -1},
        {"empty in 1", Format(1, QZW("")), 0},
        {"one unit in 1", Format(1, QZW("a")), -1},
        {"one unit in 2", Format(2, QZW("%c"), 'a'), 1},
    };
    for (const XLimitCase& Case : Cases)
    {
        EXPECT_EQ(Case.Got.nRetCode, Case.nExpected) << Case.pszName;
        EXPECT_TRUE(Case.Got.bCanaryIntact) << Case.pszName;
        // A failed call must leave an empty string and not the part that fitted.
        if (Case.nExpected < 0)
            EXPECT_TRUE(Case.Got.strText.empty()) << Case.pszName << ": left empty";
        else
            EXPECT_EQ(Case.Got.strText.size(), (size_t)Case.nExpected) << Case.pszName;
    }
}

TEST(WideFormatTest, RefusesWhatItCannotFormat)
{
    // In order: an unknown conversion, a percent sign with nothing after it, a length prefix
    // without a conversion, and a width too large for an int.
    const QZWCHAR* Formats[] = {QZW("%q"), QZW("trailing %"), QZW("%ll"), QZW("%99999999999d")};
    for (const QZWCHAR* pszFormat : Formats)
    {
        XFormatted Got = Format(64, pszFormat, 1);
        EXPECT_EQ(Got.nRetCode, -1) << Narrow(pszFormat);
        EXPECT_TRUE(Got.strText.empty()) << Narrow(pszFormat);
    }

    QZWCHAR wszUntouched[2] = {QZW('z'), 0};
    // With a count of 0 not even a terminator may be written, so the z must survive.
    EXPECT_EQ(XWFormat(wszUntouched, 0, QZW("x")), -1) << "no room at all";
    EXPECT_EQ(wszUntouched[0], QZW('z'));
    EXPECT_EQ(XWFormat(nullptr, 16, QZW("x")), -1);
}

}  // namespace
