// Text in tests: UTF-8 in std::string, the library's wide text (UTF-16) in
// XWString. The raw form of UTF-8 keeps any byte string and any unit string
// through a round trip, so a failing check shows what the library really
// holds.
#ifndef TESTTEXT_H
#define TESTTEXT_H

#include <list>
#include <string>
#include <vector>

#include "QZPlatform.h"

inline XWString Widen(const std::string& strUtf8)
{
    XT2W Wide(strUtf8.data(), strUtf8.size(), XENCODE_UTF8_RAW);
    return XWString(Wide.c_str(), Wide.length());
}

inline std::string Narrow(const QZWCHAR* pszWide)
{
    XW2T Text(pszWide, XENCODE_UTF8_RAW);
    return std::string(Text.c_str(), Text.length());
}

inline std::string Narrow(const XWString& strWide)
{
    return Narrow(strWide.c_str());
}

inline std::vector<std::string> Narrow(const std::list<XWString>& List)
{
    std::vector<std::string> Result;
    for (const XWString& strName : List)
        Result.push_back(Narrow(strName));
    return Result;
}

#endif
