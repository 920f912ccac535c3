// The percent-encoding of the hosts, paths and queries that requests carry.
#ifndef URLENCODE_H
#define URLENCODE_H

#include <string>

#include "QZTypes.h"

// The text as UTF-8, every byte but the safe ones and "/" percent-encoded.
std::string ToUrlText(const QZWCHAR* pszText);
// A host as a request names it: a bracketed IPv6 literal as it is, any
// other host as ToUrlText gives it.
std::string ToUrlHostText(const QZWCHAR* pszHost);
// Every byte but the safe ones and "/" as %xx, in small hex digits.
std::string UrlEncode(const std::string& strText);
// Letters, digits and !'()*-._ go into a URL as they are.
bool IsUrlSafeChar(unsigned char byChar);

#endif
