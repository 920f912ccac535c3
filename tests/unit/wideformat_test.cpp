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

XFormatted Format(size_t uCount, const QZWCHAR* pszFormat, ...)
{
    XWString strBuffer(uCount + 4, (QZWCHAR)0xBEEF);
    va_list args;
    va_start(args, pszFormat);
    XFormatted Result;
    Result.nRetCode = XWFormatV(&strBuffer[0], uCount, pszFormat, args);
    va_end(args);
    Result.strText = uCount > 0 ? XWString(strBuffer.c_str()) : XWString();
    Result.bCanaryIntact = strBuffer[uCount] == 0xBEEF;
    return Result;
}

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
    const QZWCHAR* pszWide = u"文件.txt";
    EXPECT_FORMAT(u"[文件.txt]", u"[%s]", pszWide);
    EXPECT_FORMAT(u"[文件.txt]", u"[%ls]", pszWide);
    EXPECT_FORMAT(u"[文件.txt]", u"[%ws]", pszWide);
    EXPECT_FORMAT(u"[narrow]", u"[%hs]", "narrow");
    EXPECT_FORMAT(u"[narrow]", u"[%S]", "narrow");
    EXPECT_FORMAT(u"错误", u"%hs", "\xE9\x94\x99\xE8\xAF\xAF");  // UTF-8 narrow text
    EXPECT_FORMAT(u"a\uFFFDb", u"%hs", "a\xFF" "b");               // a byte that is no UTF-8
    EXPECT_FORMAT(u"(null)", u"%s", (const QZWCHAR*)nullptr);
    EXPECT_FORMAT(u"(null)", u"%hs", (const char*)nullptr);
    EXPECT_FORMAT(u"  abc|abc  |ab|", u"%5s|%-5s|%.2s|", u"abc", u"abc", u"abcdef");
    EXPECT_FORMAT(u"   ab", u"%*.*s", 5, 2, u"abc");
    EXPECT_FORMAT(u"x", u"%.1s", u"x\U0001F600");
    // A surrogate pair is never cut.
    EXPECT_FORMAT(u"x", u"%.2s", u"x\U0001F600");
    EXPECT_FORMAT(u"x\U0001F600", u"%.3s", u"x\U0001F600");
    EXPECT_FORMAT(u"/a/b%c", u"%s%%c", u"/a/b");
}

TEST(WideFormatTest, Integers)
{
    EXPECT_FORMAT(u"0 -1 42", u"%d %i %u", 0, -1, 42u);
    EXPECT_FORMAT(u"-2147483648 2147483647", u"%d %d", INT_MIN, INT_MAX);
    EXPECT_FORMAT(u"4294967295", u"%u", UINT_MAX);
    EXPECT_FORMAT(u"ff FF 0xff 0XFF 17", u"%x %X %#x %#X %o", 255u, 255u, 255u, 255u, 15u);
    EXPECT_FORMAT(u"-9223372036854775808", u"%lld", (long long)INT64_MIN);
    EXPECT_FORMAT(u"-9223372036854775808", u"%I64d", (long long)INT64_MIN);
    EXPECT_FORMAT(u"18446744073709551615", u"%I64u", (unsigned long long)UINT64_MAX);
    EXPECT_FORMAT(u"FFFFFFFFFFFFFFFF", u"%llX", (unsigned long long)UINT64_MAX);
    EXPECT_FORMAT(u"-5 7", u"%ld %lu", -5L, 7UL);
    EXPECT_FORMAT(u"-1 65535", u"%hd %hu", 0xFFFF, 0xFFFF);
    EXPECT_FORMAT(u"123", u"%zu", (size_t)123);
    EXPECT_FORMAT(u"[   42][42   ][00042][-0042]", u"[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42);
    EXPECT_FORMAT(u"[  007][007][]", u"[%5.3d][%.3d][%.0d]", 7, 7, 0);
    EXPECT_FORMAT(u"[+3][ 3][-3]", u"[%+d][% d][%+d]", 3, 3, -3);
    EXPECT_FORMAT(u"[0000ABCD]", u"[%08X]", 0xABCDu);
    EXPECT_FORMAT(u"[   -7]", u"[%*d]", 5, -7);
    EXPECT_FORMAT(u"[-7   ]", u"[%*d]", -5, -7);
    EXPECT_FORMAT(u"RespondCode:404", u"RespondCode:%d", 404);
}

TEST(WideFormatTest, Characters)
{
    EXPECT_FORMAT(u"[A][中][  x][b]", u"[%c][%c][%3c][%hc]", 'A', (int)u'中', 'x', 'b');
    EXPECT_FORMAT(u"%", u"%%");
}

TEST(WideFormatTest, FitsOrFailsAtTheLimit)
{
    const XWString str511(511, u'a');
    const XWString str512(512, u'a');

    struct XLimitCase
    {
        const char* pszName;
        XFormatted Got;
        int nExpected;  // -1: fails
    };
    const XLimitCase Cases[] = {
        {"511 literal units in 512", Format(512, str511.c_str()), 511},
        {"512 literal units in 512", Format(512, str512.c_str()), -1},
        {"511 from %s in 512", Format(512, u"%s", str511.c_str()), 511},
        {"512 from %s in 512", Format(512, u"%s", str512.c_str()), -1},
        {"511 from a width in 512", Format(512, u"%511d", 1), 511},
        {"512 from a width in 512", Format(512, u"%512d", 1), -1},
        {"510 plus a number in 512", Format(512, u"%s%d", str511.c_str() + 1, 7), 511},
        {"511 plus a number in 512", Format(512, u"%s%d", str511.c_str(), 7), -1},
        {"empty in 1", Format(1, u""), 0},
        {"one unit in 1", Format(1, u"a"), -1},
        {"one unit in 2", Format(2, u"%c", 'a'), 1},
    };
    for (const XLimitCase& Case : Cases)
    {
        EXPECT_EQ(Case.Got.nRetCode, Case.nExpected) << Case.pszName;
        EXPECT_TRUE(Case.Got.bCanaryIntact) << Case.pszName;
        if (Case.nExpected < 0)
            EXPECT_TRUE(Case.Got.strText.empty()) << Case.pszName << ": left empty";
        else
            EXPECT_EQ(Case.Got.strText.size(), (size_t)Case.nExpected) << Case.pszName;
    }
}

TEST(WideFormatTest, RefusesWhatItCannotFormat)
{
    const QZWCHAR* Formats[] = {u"%q", u"trailing %", u"%ll", u"%99999999999d"};
    for (const QZWCHAR* pszFormat : Formats)
    {
        XFormatted Got = Format(64, pszFormat, 1);
        EXPECT_EQ(Got.nRetCode, -1) << Narrow(pszFormat);
        EXPECT_TRUE(Got.strText.empty()) << Narrow(pszFormat);
    }

    QZWCHAR wszUntouched[2] = {u'z', 0};
    EXPECT_EQ(XWFormat(wszUntouched, 0, u"x"), -1) << "no room at all";
    EXPECT_EQ(wszUntouched[0], u'z');
    EXPECT_EQ(XWFormat(nullptr, 16, u"x"), -1);
}

}  // namespace
