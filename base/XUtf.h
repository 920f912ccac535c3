// UTF-8 and UTF-16, the one codec of the system. Portable: no calls into the
// OS or the C library's locale.
//
// Decoding replaces each maximal ill-formed subpart of UTF-8 (the longest
// start of a valid sequence, at least one byte) with one U+FFFD, as the
// Unicode standard recommends; the raw form keeps every stray byte as
// U+DC80..U+DCFF instead, so that any byte string survives the round trip.
#ifndef XUTF_H
#define XUTF_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "QZTypes.h"

#define XUTF_REPLACEMENT 0xFFFDu

inline int XUtfIsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline int XUtfIsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// A lone U+DC80..U+DCFF: a stray byte kept by the raw decoding.
inline int XUtfIsRawByte(uint32_t u) { return u >= 0xDC80 && u <= 0xDCFF; }

// Decodes one UTF-8 sequence of at most uLength bytes (uLength > 0).
// Returns its length when it is well-formed, with the code point in
// *puCodePoint, or minus the length of its maximal ill-formed subpart.
int XUtf8Decode(const unsigned char* pbyText, size_t uLength, uint32_t* puCodePoint);

// Decodes one code point of UTF-16 (uLength > 0) and returns the units it
// took (1 or 2). A lone surrogate comes back as itself.
size_t XUtf16Decode(const QZWCHAR* pszText, size_t uLength, uint32_t* puCodePoint);

void XUtf8Append(std::string& strOut, uint32_t uCodePoint);
void XUtf16Append(XWString& strOut, uint32_t uCodePoint);

// UTF-8 to UTF-16, appended. bRaw: each byte outside a valid sequence
// becomes U+DC80..U+DCFF; otherwise each ill-formed subpart becomes U+FFFD.
void XUtf8ToWide(XWString& strOut, const char* pszText, size_t uLength, int bRaw);
// UTF-16 to UTF-8, appended. bRaw: a lone U+DC80..U+DCFF turns back into its
// byte. Other lone surrogates become cLoneSurrogate.
void XWideToUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength, int bRaw,
                 uint32_t cLoneSurrogate = '?');

#endif
