// base/: the UTF-8/UTF-16 codec and the order of wide names.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "XUtf.h"
#include "XWideString.h"

namespace
{

// A positive result is the sequence length and a negative one is minus the bytes to skip.
// "\xE9\x94" gives -2 because both bytes could begin a character, while "\xE9z" gives -1 so that
// the z is still decoded on its own.
TEST(XUtfTest, DecodeGivesSequenceLengthOrIllFormedSubpart)
{
    struct XCase
    {
        const char* pszBytes;
        int nExpected;         // length, or minus the ill-formed subpart
        uint32_t uCodePoint;   // when well-formed
    };
    const XCase Cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE9\x94\x99", 3, 0x9519},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xE9\x94", -2, 0},          // cut short
        {"\xF0\x9F\x98", -3, 0},
        {"\xE9z", -1, 0},
        {"\x80", -1, 0},              // stray continuation
        {"\xC0\xAF", -1, 0},          // overlong lead
        {"\xE0\x80\xAF", -1, 0},      // overlong second byte
        {"\xED\xA0\x80", -1, 0},      // encoded surrogate
        {"\xF4\x90\x80\x80", -1, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", -1, 0},
        {"\xFF", -1, 0},
    };
    for (const XCase& Case : Cases)
    {
        // No row expects 0xDEAD, so a decoder that returns a length without storing the code point
        // fails. The 0 in the ill-formed rows is filler and is not compared.
        uint32_t uCode = 0xDEAD;
        // The length comes from strlen, so a row cannot hold a zero byte.
        int nRet = XUtf8Decode((const unsigned char*)Case.pszBytes, strlen(Case.pszBytes), &uCode);
        EXPECT_EQ(nRet, Case.nExpected) << Case.pszBytes;
        if (Case.nExpected > 0)
        {
            EXPECT_EQ(uCode, Case.uCodePoint) << Case.pszBytes;
        }
    }
}

TEST(XUtfTest, LoneSurrogatesTakeTheCallersStandIn)
{
    const QZWCHAR wszText[] = {'a', 0xD800, 'b', 0xDC80, 0xDFFF, 0xD83D, 0xDE00, 0};
    struct XCase
    {
        const char* pszName;
        int bRaw;
        uint32_t cLone;
        std::string strExpected;
    };
    const XCase Cases[] = {
        {"plain, ?", 0, '?', "a?b??\xF0\x9F\x98\x80"},
        {"raw, ?", 1, '?', "a?b\x80?\xF0\x9F\x98\x80"},
        {"raw, U+FFFD (file names)", 1, XUTF_REPLACEMENT, "a\xEF\xBF\xBD" "b\x80\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const XCase& Case : Cases)
    {
        // The ">" already in the string must survive: the converter appends and does not
        // overwrite.
        std::string strOut = ">";
        XWideToUtf8(strOut, wszText, QZWcsLen(wszText), Case.bRaw, Case.cLone);
        EXPECT_EQ(strOut, ">" + Case.strExpected) << Case.pszName;
    }
}

TEST(XUtfTest, Utf16DecodeJoinsPairsOnly)
{
    const QZWCHAR wszPair[] = {0xD83D, 0xDE00};
    uint32_t uCode = 0;
    EXPECT_EQ(XUtf16Decode(wszPair, 2, &uCode), 2u);
    EXPECT_EQ(uCode, 0x1F600u);
    EXPECT_EQ(XUtf16Decode(wszPair, 1, &uCode), 1u) << "the low half lies beyond the length";
    EXPECT_EQ(uCode, 0xD83Du);
    EXPECT_EQ(XUtf16Decode(wszPair + 1, 1, &uCode), 1u);
    EXPECT_EQ(uCode, 0xDE00u);
}

TEST(XWideNameLessTest, OrdersByCodeUnits)
{
    // Code-unit order puts U+FF01 behind U+1F600 (a surrogate pair), unlike
    // code-point order; a prefix sorts first; no case folding.
    std::vector<XWString> Names = {QZW("\uFF01"), QZW("\U0001F600"), QZW("b"), QZW("B"), QZW("ab"), QZW("a"),
                                   QZW("a/b"), QZW("")};
    // These pointers lead into the strings of Names, so Names must stay unchanged while Sorted is
    // in use.
    std::vector<const QZWCHAR*> Sorted;
    for (const XWString& strName : Names)
        Sorted.push_back(strName.c_str());
    std::sort(Sorted.begin(), Sorted.end(), XWideNameLess());
    // Copied back into strings so that the comparison below is by text and not by address.
    std::vector<XWString> Got(Sorted.begin(), Sorted.end());
    std::vector<XWString> Expected = {QZW(""),  QZW("B"), QZW("a"), QZW("a/b"), QZW("ab"), QZW("b"),
                                      QZW("\U0001F600"), QZW("\uFF01")};
    EXPECT_EQ(Got, Expected);

    XWideNameLess Less;
    // std::sort needs a strict order, in which equal names are not less than each other.
    EXPECT_FALSE(Less(QZW("same"), QZW("same")));
    EXPECT_EQ(QZWcsLen(QZW("")), 0u);
    EXPECT_EQ(QZWcsLen(QZW("a\U0001F600")), 3u);
}

}  // namespace
