// Percent-encoding of request paths and host names.
#include <gtest/gtest.h>

#include <string>

#include "UrlEncode.h"

namespace
{

// Checks percent-encoding at three levels: the predicate for a single byte, the encoder for a byte
// string, and the conversion that turns wide text into bytes before encoding them. The predicate
// is tried on all 256 byte values, the other two on tables of input and expected text.
TEST(HttpUrl, SafeBytesAreExactlyLettersDigitsAndEightMarks)
{
    const std::string strSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!'()*-._";
    ASSERT_EQ(strSafe.size(), 70u);
    for (int nByte = 0; nByte < 256; ++nByte)
    {
        // The cast turns 128 to 255 into the char with the same bits. Byte 0 counts as unsafe
        // because find looks at the 70 characters only, not at the terminator.
        bool bExpected = strSafe.find((char)nByte) != std::string::npos;
        EXPECT_EQ(IsUrlSafeChar((unsigned char)nByte), bExpected) << "byte " << nByte;
    }
}

struct XEncodeCase
{
    // A std::string, not a pointer, so that a case can hold a zero byte.
    std::string strText;
    std::string strEncoded;
};

TEST(HttpUrl, UrlEncodeEscapesEveryUnsafeByteInSmallHex)
{
    // A slash is not among the 70 safe bytes, yet UrlEncode leaves it alone, so "/mini/maps/"
    // keeps its separators.
    const XEncodeCase Cases[] = {
        {"", ""},
        {"AZaz09!'()*-._", "AZaz09!'()*-._"},
        {"/mini/maps/", "/mini/maps/"},
        {" ", "%20"},
        {"\\", "%5c"},
        {"~", "%7e"},
        {"%", "%25"},
        {"+", "%2b"},
        {":", "%3a"},
        {"?", "%3f"},
        {"&=#", "%26%3d%23"},
        {"\xE4", "%e4"},
        {"\xAB\xFF\x80", "%ab%ff%80"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x1f\x7f", "%1f%7f"},
        // Already encoded text is encoded once more.
        {"a%20b", "a%2520b"},
        {"maps\\a b.dat", "maps%5ca%20b.dat"},
    };
    for (const XEncodeCase& Case : Cases)
        EXPECT_EQ(UrlEncode(Case.strText), Case.strEncoded) << "text [" << Case.strText << "]";
}

struct XUrlTextCase
{
    const QZWCHAR* pszText;
    const char* pszUrlText;
};

TEST(HttpUrl, ToUrlTextEncodesEachByteOfTheConvertedText)
{
    // Built by hand because the middle unit is a lone surrogate: 0xDCE4 - 0xDC00 = 0xE4, the byte
    // expected as "%e4".
    const QZWCHAR szLoneByte[] = {QZW('a'), (QZWCHAR)0xDCE4, QZW('b'), 0};
    const XUrlTextCase Cases[] = {
        {QZW(""), ""},
        {QZW("mini.download-1.example.com"), "mini.download-1.example.com"},
        {QZW("host:8080"), "host%3a8080"},
        {QZW("maps/a b.dat"), "maps/a%20b.dat"},
        // One character of several bytes: one escape per byte, in order.
        {QZW("\u4E2D.dat"), "%e4%b8%ad.dat"},
        // A byte kept from an index name goes out as that byte.
        {szLoneByte, "a%e4b"},
    };
    for (const XUrlTextCase& Case : Cases)
        EXPECT_EQ(ToUrlText(Case.pszText), Case.pszUrlText);
}

} // namespace
