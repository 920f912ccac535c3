// The percent-encoding of the hosts, paths and queries that requests carry.
#include "UrlEncode.h"

#include "QZPlatform.h"
#include "XOs.h"

// Turns wide text into the ASCII form that requests carry: the text becomes UTF-8, and UrlEncode
// then passes or escapes it byte by byte, with this test deciding. Bracketed IPv6 literals skip
// the escaping.
bool IsUrlSafeChar(unsigned char byChar)
{
    if (byChar >= 'A' && byChar <= 'Z')
        return true;
    if (byChar >= 'a' && byChar <= 'z')
        return true;
    if (byChar >= '0' && byChar <= '9')
        return true;
    switch (byChar)
    {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
        return true;
    default:
        return false;
    }
}

std::string UrlEncode(const std::string& strText)
{
    static const char s_szHexDigits[] = "0123456789abcdef";
    std::string strResult;

    // An escaped byte takes three characters, so this is the worst case and the loop never
    // reallocates.
    strResult.reserve(strText.size() * 3);
    for (char c : strText)
    {
        unsigned char byChar = (unsigned char)c;
        if (IsUrlSafeChar(byChar) || byChar == '/')
        {
            strResult += c;
        }
        else
        {
            // A space, 0x20, becomes "%20". A '%' becomes "%25", so text must not be encoded
            // twice.
            strResult += '%';
            strResult += s_szHexDigits[byChar >> 4];
            strResult += s_szHexDigits[byChar & 0x0F];
        }
    }
    return strResult;
}

std::string ToUrlText(const QZWCHAR* pszText)
{
    XW2T Text(pszText, XENCODE_UTF8_RAW);
    return UrlEncode(std::string(Text.c_str(), Text.length()));
}

std::string ToUrlHostText(const QZWCHAR* pszHost)
{
    XW2T Host(pszHost, XENCODE_UTF8_RAW);
    std::string strHost(Host.c_str(), Host.length());
    XOsAddress Address;
    // The bracket is required: a bare "::1" would be escaped to "%3a%3a1".
    if (strHost.size() > 2 && strHost[0] == '[' && XOsAddressParse(strHost.c_str(), &Address))
        return strHost;
    return UrlEncode(strHost);
}
