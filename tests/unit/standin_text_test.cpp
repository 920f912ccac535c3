// Text conversion of the stand-in platform library.
#include <errno.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "QZPlatform.h"

namespace
{
// Passing the length keeps zeros inside the text, which a plain pointer would cut off.
std::string Narrow(const XW2T& Text) { return std::string(Text.c_str(), Text.length()); }
XWString Wide(const XT2W& Text) { return XWString(Text.c_str(), Text.length()); }

// The strings are objects with a length, not pointers, so that a case can hold an embedded zero.
struct XToWideCase
{
    const char* pszName;
    XEncode eEncode;
    std::string strIn;
    XWString strOut;
};

class XToWideTest : public testing::TestWithParam<XToWideCase>
{
};

TEST_P(XToWideTest, Converts)
{
    const XToWideCase& Case = GetParam();
    XT2W Text(Case.strIn.data(), Case.strIn.size(), Case.eEncode);
    EXPECT_EQ(Wide(Text), Case.strOut);
    // The terminator lies just past length() and is not counted in it.
    EXPECT_EQ(Text.c_str()[Text.length()], 0);
    // The constructor without a length stops at the first zero, so a case with an embedded one
    // would come out shorter than strOut.
    if (Case.strIn.find('\0') == std::string::npos)
    {
        XT2W Zero(Case.strIn.c_str(), Case.eEncode);
        EXPECT_EQ(Wide(Zero), Case.strOut);
    }
}

// Bad input is handled in three ways: GBK gives a question mark, UTF-8 gives U+FFFD, and the raw
// form gives 0xDC00 plus the byte, so FF becomes DCFF. A byte that cannot be a trail is kept: 81
// 30 gives "?0". The raw form also splits an encoded surrogate into bytes; if ED B3 BF were
// decoded to DCFF, it could not be told from a stray FF on the way back.
const XToWideCase s_ToWideCases[] = {
    {"GbkAscii", XENCODE_GBK, "abc 123", QZW("abc 123")},
    {"GbkChinese", XENCODE_GBK, "\xB4\xED\xCE\xF3", QZW("\u9519\u8BEF")},
    {"GbkMixed", XENCODE_GBK, "x\xB4\xED-\xCE\xF3y", QZW("x\u9519-\u8BEFy")},
    {"GbkEuro", XENCODE_GBK, "\x80", QZW("\u20AC")},
    {"GbkTrailInAsciiRange", XENCODE_GBK, "\x81\x40", QZW("\u4E02")},
    {"GbkLoneLeadAtEnd", XENCODE_GBK, "ab\xB4", QZW("ab?")},
    {"GbkLeadBeforeAscii", XENCODE_GBK, "\x81\x30z", QZW("?0z")},
    {"GbkInvalidByte", XENCODE_GBK, "a\xFF" "b", QZW("a?b")},
    {"GbkEmbeddedZero", XENCODE_GBK, std::string("a\0\xB4\xED", 4), XWString(QZW("a\0\u9519"), 3)},
    // The user-defined area: private-use characters, as Windows maps them.
    {"GbkUserAreaOneStart", XENCODE_GBK, "\xAA\xA1", QZW("\uE000")},
    {"GbkUserAreaOneRowEnd", XENCODE_GBK, "\xAA\xFE\xAB\xA1", QZW("\uE05D\uE05E")},
    {"GbkUserAreaOneEnd", XENCODE_GBK, "\xAF\xFE", QZW("\uE233")},
    {"GbkUserAreaTwo", XENCODE_GBK, "\xF8\xA1\xFE\xFE", QZW("\uE234\uE4C5")},
    {"GbkUserAreaThree", XENCODE_GBK, "\xA1\x40\xA1\x7E\xA1\x80\xA1\xA0\xA7\xA0",
     QZW("\uE4C6\uE504\uE505\uE525\uE765")},
    {"GbkUserAreaAmongText", XENCODE_GBK, "a\xAA\xA1\xD6\xD0\xFE\xFEz", QZW("a\uE000\u4E2D\uE4C5z")},
    {"GbkUserAreaNeighbours", XENCODE_GBK, "\xA1\xA1\xA7\xA1\xF7\xFE", QZW("\u3000\u0410\u9F44")},
    {"GbkUnassignedPairs", XENCODE_GBK, "\xA2\xAB\xA9\x58\xFE\x50\xFE\xA0", QZW("\uE766\uE7E2\uE815\uE864")},
    {"GbkUserAreaNoTrail7F", XENCODE_GBK, "\xA1\x7F", QZW("?\u007F")},
    {"GbkUserAreaLeadAtEnd", XENCODE_GBK, "\xAA", QZW("?")},
    {"Utf8Latin", XENCODE_UTF8, "caf\xC3\xA9", QZW("caf\u00E9")},
    {"Utf8Chinese", XENCODE_UTF8, "\xE9\x94\x99\xE8\xAF\xAF", QZW("\u9519\u8BEF")},
    {"Utf8AboveBmp", XENCODE_UTF8, "\xF0\x9F\x98\x80!", QZW("\U0001F600!")},
    {"Utf8Max", XENCODE_UTF8, "\xF4\x8F\xBF\xBF", QZW("\U0010FFFF")},
    {"Utf8Truncated", XENCODE_UTF8, "a\xE9\x94", QZW("a\uFFFD")},
    {"Utf8StrayContinuation", XENCODE_UTF8, "\x80\xBF", QZW("\uFFFD\uFFFD")},
    {"Utf8EncodedSurrogate", XENCODE_UTF8, "\xED\xA0\x80", QZW("\uFFFD\uFFFD\uFFFD")},
    {"Utf8Overlong", XENCODE_UTF8, "\xC0\xAF\xE0\x80\xAF", QZW("\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD")},
    {"Utf8AboveMax", XENCODE_UTF8, "\xF4\x90\x80\x80", QZW("\uFFFD\uFFFD\uFFFD\uFFFD")},
    {"Utf8InvalidLeadBeforeAscii", XENCODE_UTF8, "\xE9z", QZW("\uFFFDz")},
    {"RawValid", XENCODE_UTF8_RAW, "\xE9\x94\x99/\xF0\x9F\x98\x80", QZW("\u9519/\U0001F600")},
    {"RawStrayByte", XENCODE_UTF8_RAW, "a\xFF" "b", QZW("a\xDCFF") QZW("b")},
    {"RawTruncated", XENCODE_UTF8_RAW, "a\xE9\x94", QZW("a\xDCE9\xDC94")},
    {"RawEncodedSurrogate", XENCODE_UTF8_RAW, "\xED\xA0\x80", QZW("\xDCED\xDCA0\xDC80")},
    {"RawEncodedEscape", XENCODE_UTF8_RAW, "\xED\xB3\xBF", QZW("\xDCED\xDCB3\xDCBF")},
    {"RawOverlong", XENCODE_UTF8_RAW, "\xC0\xAF\xE0\x80\xAF", QZW("\xDCC0\xDCAF\xDCE0\xDC80\xDCAF")},
    {"RawAboveMax", XENCODE_UTF8_RAW, "\xF4\x90\x80\x80", QZW("\xDCF4\xDC90\xDC80\xDC80")},
    {"RawGbkName", XENCODE_UTF8_RAW, "\xB4\xED\xCE\xF3.txt", QZW("\xDCB4\xDCED\xDCCE\xDCF3.txt")},
};

// gtest needs unique names of letters and digits, so a new row needs a pszName that no other row
// in its table uses.
INSTANTIATE_TEST_SUITE_P(Table, XToWideTest, testing::ValuesIn(s_ToWideCases),
                         [](const testing::TestParamInfo<XToWideCase>& Info) { return Info.param.pszName; });

struct XToNarrowCase
{
    const char* pszName;
    XEncode eEncode;
    XWString strIn;
    std::string strOut;
};

class XToNarrowTest : public testing::TestWithParam<XToNarrowCase>
{
};

TEST_P(XToNarrowTest, Converts)
{
    const XToNarrowCase& Case = GetParam();
    // XW2T is given no length and stops at a zero, so the inputs of this table must not contain
    // one.
    XW2T Text(Case.strIn.c_str(), Case.eEncode);
    EXPECT_EQ(Narrow(Text), Case.strOut);
    EXPECT_EQ(Text.c_str()[Text.length()], 0);
}

// In the raw form only DC80 to DCFF turn back into single bytes; the neighbours DC7F and DD00
// become question marks like other lone surrogates. A surrogate pair that GBK lacks gives one
// question mark, not two. After a lone high surrogate the next unit is looked at afresh, so D83D
// D83D DE00 gives "?" and then a whole character.
const XToNarrowCase s_ToNarrowCases[] = {
    {"GbkAscii", XENCODE_GBK, QZW("abc"), "abc"},
    {"GbkChinese", XENCODE_GBK, QZW("\u9519\u8BEF"), "\xB4\xED\xCE\xF3"},
    {"GbkUnmappable", XENCODE_GBK, QZW("a\u0E01b"), "a?b"},
    {"GbkUnmappablePair", XENCODE_GBK, QZW("\U0001F600\u9519"), "?\xB4\xED"},
    {"GbkLoneHigh", XENCODE_GBK, QZW("x\xD800y"), "x?y"},
    {"GbkLoneLowAtEnd", XENCODE_GBK, QZW("\u9519\xDC80"), "\xB4\xED?"},
    {"GbkUserArea", XENCODE_GBK, QZW("\uE000\uE233\uE234\uE4C5\uE4C6\uE504\uE505\uE765"),
     "\xAA\xA1\xAF\xFE\xF8\xA1\xFE\xFE\xA1\x40\xA1\x7E\xA1\x80\xA7\xA0"},
    {"GbkUserAreaAmongText", XENCODE_GBK, QZW("a\uE000\u4E2D\uE4C5z"), "a\xAA\xA1\xD6\xD0\xFE\xFEz"},
    {"GbkUnassignedPairs", XENCODE_GBK, QZW("\uE766\uE7E2\uE815\uE864"), "\xA2\xAB\xA9\x58\xFE\x50\xFE\xA0"},
    {"GbkBeyondPrivateBlocks", XENCODE_GBK, QZW("\uE865\xDFFF"), "??"},
    {"Utf8Chinese", XENCODE_UTF8, QZW("\u9519\u8BEF"), "\xE9\x94\x99\xE8\xAF\xAF"},
    {"Utf8AboveBmp", XENCODE_UTF8, QZW("\U0001F600\U0010FFFF"), "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"Utf8TwoAndThreeBytes", XENCODE_UTF8, QZW("\u00E9\u07FF\u0800\uFFFF"), "\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
    {"Utf8LoneSurrogates", XENCODE_UTF8, QZW("\xD800") "a" QZW("\xDC80"), "?a?"},
    {"Utf8HighThenHigh", XENCODE_UTF8, QZW("\xD83D\xD83D\xDE00"), "?\xF0\x9F\x98\x80"},
    {"RawEscapes", XENCODE_UTF8_RAW, QZW("a\xDC80\xDCFF"), "a\x80\xFF"},
    {"RawOtherLoneSurrogates", XENCODE_UTF8_RAW, QZW("\xDC7F\xDD00\xD800"), "???"},
    {"RawPair", XENCODE_UTF8_RAW, QZW("\U0001F600"), "\xF0\x9F\x98\x80"},
};

INSTANTIATE_TEST_SUITE_P(Table, XToNarrowTest, testing::ValuesIn(s_ToNarrowCases),
                         [](const testing::TestParamInfo<XToNarrowCase>& Info) { return Info.param.pszName; });

// Windows' code page 936 maps the user-defined area (the first three
// blocks) and the pairs that GBK leaves unassigned onto consecutive
// private-use characters from U+E000 to U+E864, row by row; every build
// converts them so, both ways.
TEST(XGbkPrivateUseTest, EveryPairMapsToTheNextPrivateUseCharacter)
{
    struct XBlock
    {
        // Both ends of each range are included.
        unsigned char byFirstLead, byLastLead, byFirstTrail, byLastTrail;
    };
    // The order of the rows is part of the expectation, because the codes simply count on from one
    // block to the next. The first block has 6 leads of 94 trails, 564 pairs from E000 to E233, so
    // the second starts at E234. The third has 96 trails per lead, as 7F is left out.
    const XBlock Blocks[] = {
        {0xAA, 0xAF, 0xA1, 0xFE}, {0xF8, 0xFE, 0xA1, 0xFE}, {0xA1, 0xA7, 0x40, 0xA0},
        {0xA2, 0xA2, 0xAB, 0xB0}, {0xA2, 0xA2, 0xE3, 0xE4}, {0xA2, 0xA2, 0xEF, 0xF0}, {0xA2, 0xA2, 0xFD, 0xFE},
        {0xA4, 0xA4, 0xF4, 0xFE}, {0xA5, 0xA5, 0xF7, 0xFE}, {0xA6, 0xA6, 0xB9, 0xC0}, {0xA6, 0xA6, 0xD9, 0xDF},
        {0xA6, 0xA6, 0xEC, 0xED}, {0xA6, 0xA6, 0xF3, 0xF3}, {0xA6, 0xA6, 0xF6, 0xFE}, {0xA7, 0xA7, 0xC2, 0xD0},
        {0xA7, 0xA7, 0xF2, 0xFE}, {0xA8, 0xA8, 0x96, 0xA0}, {0xA8, 0xA8, 0xBC, 0xBC}, {0xA8, 0xA8, 0xBF, 0xBF},
        {0xA8, 0xA8, 0xC1, 0xC4}, {0xA8, 0xA8, 0xEA, 0xFE}, {0xA9, 0xA9, 0x58, 0x58}, {0xA9, 0xA9, 0x5B, 0x5B},
        {0xA9, 0xA9, 0x5D, 0x5F}, {0xA9, 0xA9, 0x89, 0x95}, {0xA9, 0xA9, 0x97, 0xA3}, {0xA9, 0xA9, 0xF0, 0xFE},
        {0xD7, 0xD7, 0xFA, 0xFE}, {0xFE, 0xFE, 0x50, 0xA0},
    };
    std::string strAll;
    XWString strExpected;
    unsigned int uCode = 0xE000;
    for (const XBlock& Block : Blocks)
        for (unsigned int uLead = Block.byFirstLead; uLead <= Block.byLastLead; ++uLead)
            for (unsigned int uTrail = Block.byFirstTrail; uTrail <= Block.byLastTrail; ++uTrail)
            {
                // 7F is not a trail byte in GBK and takes no code, so A1 7E is E504 and A1 80 is
                // E505.
                if (uTrail == 0x7F)
                    continue;
                strAll.push_back((char)uLead);
                strAll.push_back((char)uTrail);
                strExpected.push_back((QZWCHAR)uCode++);
            }
    // One past the last code, E864. It confirms that the table above yields 2149 pairs before
    // anything is converted.
    ASSERT_EQ(uCode, 0xE865u);

    // This local hides the function Wide, which is why the string is built by hand on the next
    // line; Narrow below does the same.
    XT2W Wide(strAll.data(), strAll.size(), XENCODE_GBK);
    XWString strWide(Wide.c_str(), Wide.length());
    ASSERT_EQ(strWide.size(), strExpected.size());
    // Each pair became one unit, so unit i belongs to bytes 2 * i and 2 * i + 1. The size check
    // above keeps both indexes in range.
    for (size_t i = 0; i < strExpected.size(); ++i)
        ASSERT_EQ((unsigned)strWide[i], (unsigned)strExpected[i])
            << "bytes " << std::hex << (unsigned)(unsigned char)strAll[2 * i] << " "
            << (unsigned)(unsigned char)strAll[2 * i + 1];

    XW2T Narrow(strExpected.c_str(), XENCODE_GBK);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 4298 bytes.
    EXPECT_TRUE(std::string(Narrow.c_str(), Narrow.length()) == strAll);
}

// Converts bytes to wide text and back and expects the same bytes. For 61 00 FF the wide text is
// 0061 0000 DCFF: the first pass converts "a" and adds the zero by hand, the second turns DCFF
// back into FF and ends the loop. A failed ASSERT leaves only this helper, so callers have to
// check HasFatalFailure.
void ExpectRawRoundTrip(const std::string& strBytes)
{
    XT2W Wide(strBytes.data(), strBytes.size(), XENCODE_UTF8_RAW);
    // XW2T stops at a zero, so compare piecewise around embedded zeros.
    XWString strWide(Wide.c_str(), Wide.length());
    std::string strBack;
    size_t uStart = 0;
    while (true)
    {
        size_t uZero = strWide.find(QZWCHAR(0), uStart);
        XWString strPart = strWide.substr(uStart, uZero == XWString::npos ? XWString::npos : uZero - uStart);
        XW2T Narrow(strPart.c_str(), XENCODE_UTF8_RAW);
        strBack.append(Narrow.c_str(), Narrow.length());
        if (uZero == XWString::npos)
            break;
        strBack.push_back('\0');
        // After a final zero uStart equals the size, which find and substr both accept; the last
        // piece is then empty.
        uStart = uZero + 1;
    }
    ASSERT_EQ(strBack, strBytes);
}

TEST(XRawUtf8Test, EveryShortByteStringRoundTrips)
{
    for (int a = 0; a < 256; ++a)
    {
        ExpectRawRoundTrip(std::string(1, (char)a));
        for (int b = 0; b < 256; ++b)
        {
            char szPair[2] = {(char)a, (char)b};
            // The length is given because either byte can be zero and there is no terminator.
            ExpectRawRoundTrip(std::string(szPair, 2));
            // Stops at the first failure instead of reporting up to 65536 pairs.
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(XRawUtf8Test, RandomByteStringsRoundTrip)
{
    // Bytes drawn mostly from the lead and continuation ranges, where the
    // decoder's decisions are.
    std::mt19937 Random(12345);
    // Kind gives 0 to 9 and values below 8 choose High, so about four bytes in five are 0x80 or
    // above. Any includes zero, which also exercises the splitting in ExpectRawRoundTrip.
    std::uniform_int_distribution<int> Kind(0, 9), Any(0, 255), High(0x80, 0xFF), Length(1, 12);
    for (int nCase = 0; nCase < 100000; ++nCase)
    {
        std::string strBytes;
        int nLength = Length(Random);
        for (int i = 0; i < nLength; ++i)
            strBytes.push_back((char)(Kind(Random) < 8 ? High(Random) : Any(Random)));
        ExpectRawRoundTrip(strBytes);
        if (HasFatalFailure())
            return;
    }
}

TEST(XRawUtf8Test, ValidUtf8IsUnchangedBySecondPass)
{
    // Taking in valid UTF-8 with 2 gives what 1 gives.
    const std::string strName = "\xE8\xB5\x84\xE6\xBA\x90/\xF0\x9F\x98\x80.dat";
    XT2W Raw(strName.c_str(), XENCODE_UTF8_RAW);
    XT2W Plain(strName.c_str(), XENCODE_UTF8);
    EXPECT_EQ(Wide(Raw), Wide(Plain));
}

TEST(XTextConvertTest, LengthConstructorTakesExactlyThatManyBytes)
{
    XT2W Text("abcdef", 3, XENCODE_UTF8);
    EXPECT_EQ(Wide(Text), XWString(QZW("abc")));
    // The cut falls inside the second pair. The lone CE must become a question mark even though
    // its trail F3 is the next byte in memory.
    XT2W Cut("\xB4\xED\xCE\xF3", 3, XENCODE_GBK);
    EXPECT_EQ(Wide(Cut), XWString(QZW("\u9519?")));
}

TEST(XTextConvertTest, NullAndEmptyGiveEmptyText)
{
    for (XEncode eEncode : {XENCODE_GBK, XENCODE_UTF8, XENCODE_UTF8_RAW})
    {
        XT2W NullWide(NULL, eEncode);
        XT2W EmptyWide("", eEncode);
        XW2T NullNarrow(NULL, eEncode);
        XW2T EmptyNarrow(QZW(""), eEncode);
        // A null source still gives a pointer to an empty, terminated text, so callers can use
        // c_str() without a check. The ASSERT guards the reads below.
        ASSERT_NE(NullWide.c_str(), nullptr);
        ASSERT_NE(NullNarrow.c_str(), nullptr);
        EXPECT_EQ(NullWide.length(), 0u);
        EXPECT_EQ(NullWide.c_str()[0], 0);
        EXPECT_EQ(EmptyWide.length(), 0u);
        EXPECT_EQ(NullNarrow.length(), 0u);
        EXPECT_STREQ(EmptyNarrow.c_str(), "");
    }
}

TEST(XTextConvertTest, LongTextConvertsWhole)
{
    // Longer than any internal block of the converter.
    std::string strGbk;
    XWString strExpected;
    // The pattern is three bytes long, so a block size that is a power of two cannot end on a
    // whole pattern: 1024 is 3 * 341 + 1, which falls between B4 and ED. Pairs split this way must
    // still be joined.
    for (int i = 0; i < 5000; ++i)
    {
        strGbk += "\xB4\xED" "a";
        strExpected += QZW("\u9519a");
    }
    XT2W Wide(strGbk.c_str(), XENCODE_GBK);
    EXPECT_EQ(XWString(Wide.c_str(), Wide.length()), strExpected);
    XW2T Back(strExpected.c_str(), XENCODE_GBK);
    EXPECT_EQ(Narrow(Back), strGbk);
}

TEST(XTextConvertTest, ConversionsKeepErrno)
{
    errno = 4321;
    {
        // The inputs take the failing paths: a lead without a valid trail, an invalid byte, a
        // character that GBK lacks and a lone surrogate. The inner block ends before errno is
        // compared, so the destructors are covered too.
        XT2W Bad("\x81\x30\xFF", XENCODE_GBK);
        XW2T Unmappable(QZW("\u0E01\xD800"), XENCODE_GBK);
        XT2W BadUtf8("\xFF", XENCODE_UTF8);
    }
    EXPECT_EQ(errno, 4321);
}
}  // namespace
