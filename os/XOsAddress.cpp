// Numeric addresses in text, the same on every backend: what a URL's host
// names and what a report shows.
#include <stdio.h>
#include <string.h>

#include "XOs.h"

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// a.b.c.d with every part 0-255 in decimal, up to pszEnd; nothing else.
static int ParseDotted(const char* p, const char* pszEnd, unsigned char* pbyOut)
{
    for (int i = 0; i < 4; ++i)
    {
        if (p >= pszEnd || *p < '0' || *p > '9')
            return 0;
        unsigned int uPart = 0;
        int nDigits = 0;
        while (p < pszEnd && *p >= '0' && *p <= '9')
        {
            uPart = uPart * 10u + (unsigned int)(*p - '0');
            if (++nDigits > 3 || uPart > 255u)
                return 0;
            ++p;
        }
        pbyOut[i] = (unsigned char)uPart;
        if (i < 3 && (p >= pszEnd || *p++ != '.'))
            return 0;
    }
    return p == pszEnd;
}

// Groups of 1-4 hex digits split by ":", at most one "::", a dotted IPv4
// address in the last 32 bits allowed.
static int ParseIPv6(const char* p, const char* pszEnd, unsigned char* pbyOut)
{
    unsigned char byBytes[16];
    int nBytes = 0;
    int nGap = -1;  // where "::" stands, in bytes

    memset(byBytes, 0, sizeof(byBytes));
    if (pszEnd - p >= 2 && p[0] == ':' && p[1] == ':')
    {
        nGap = 0;
        p += 2;
    }
    else if (p < pszEnd && *p == ':')
    {
        return 0;
    }
    while (p < pszEnd)
    {
        const char* pszGroup = p;
        unsigned int uGroup = 0;
        int nDigits = 0;
        while (p < pszEnd && HexDigit(*p) >= 0)
        {
            uGroup = (uGroup << 4) | (unsigned int)HexDigit(*p);
            if (++nDigits > 4)
                return 0;
            ++p;
        }
        if (p < pszEnd && *p == '.')
        {
            // The dotted tail takes the last four bytes.
            if (nBytes > 12 || !ParseDotted(pszGroup, pszEnd, byBytes + nBytes))
                return 0;
            nBytes += 4;
            p = pszEnd;
            break;
        }
        if (nDigits == 0 || nBytes > 14)
            return 0;
        byBytes[nBytes++] = (unsigned char)(uGroup >> 8);
        byBytes[nBytes++] = (unsigned char)(uGroup & 0xFF);
        if (p == pszEnd)
            break;
        if (*p != ':')
            return 0;
        ++p;
        if (p < pszEnd && *p == ':')
        {
            if (nGap >= 0)
                return 0;
            nGap = nBytes;
            ++p;
        }
        else if (p == pszEnd)
        {
            return 0;  // a trailing single ":"
        }
    }
    if (nGap < 0)
    {
        if (nBytes != 16)
            return 0;
    }
    else
    {
        if (nBytes > 14)
            return 0;
        // The groups behind the gap move to the end.
        memmove(byBytes + 16 - (nBytes - nGap), byBytes + nGap, (size_t)(nBytes - nGap));
        memset(byBytes + nGap, 0, (size_t)(16 - nBytes));
    }
    memcpy(pbyOut, byBytes, 16);
    return 1;
}

int XOsAddressParse(const char* pszText, XOsAddress* pAddress)
{
    if (!pszText || !pAddress)
        return 0;
    const char* pszBegin = pszText;
    const char* pszEnd = pszText + strlen(pszText);
    XOsAddress Address;
    memset(&Address, 0, sizeof(Address));

    if (pszBegin < pszEnd && *pszBegin == '[')
    {
        if (pszEnd - pszBegin < 2 || pszEnd[-1] != ']')
            return 0;
        ++pszBegin;
        --pszEnd;
        if (!ParseIPv6(pszBegin, pszEnd, Address.byBytes))
            return 0;
        Address.nFamily = XOS_FAMILY_IPV6;
    }
    else if (ParseDotted(pszBegin, pszEnd, Address.byBytes))
    {
        Address.nFamily = XOS_FAMILY_IPV4;
    }
    else if (ParseIPv6(pszBegin, pszEnd, Address.byBytes))
    {
        Address.nFamily = XOS_FAMILY_IPV6;
    }
    else
    {
        return 0;
    }
    *pAddress = Address;
    return 1;
}

void XOsAddressToText(const XOsAddress* pAddress, char* pszBuffer, size_t uBufferSize)
{
    char szText[XOS_ADDRESS_TEXT_SIZE];
    size_t uLength = 0;

    if (!pszBuffer || uBufferSize == 0)
        return;
    pszBuffer[0] = '\0';
    if (!pAddress)
        return;
    const unsigned char* pby = pAddress->byBytes;
    if (pAddress->nFamily == XOS_FAMILY_IPV4)
    {
        snprintf(szText, sizeof(szText), "%u.%u.%u.%u", pby[0], pby[1], pby[2], pby[3]);
    }
    else if (pAddress->nFamily == XOS_FAMILY_IPV6)
    {
        static const unsigned char s_byMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        unsigned int uGroups[8];
        for (int i = 0; i < 8; ++i)
            uGroups[i] = ((unsigned int)pby[2 * i] << 8) | pby[2 * i + 1];
        if (memcmp(pby, s_byMapped, 12) == 0)
        {
            snprintf(szText, sizeof(szText), "::ffff:%u.%u.%u.%u", pby[12], pby[13], pby[14], pby[15]);
        }
        else
        {
            // The longest run of two or more zero groups, the first of equals.
            int nBest = -1, nBestLength = 1;
            for (int i = 0; i < 8;)
            {
                int j = i;
                while (j < 8 && uGroups[j] == 0)
                    ++j;
                if (j - i > nBestLength)
                {
                    nBest = i;
                    nBestLength = j - i;
                }
                i = j > i ? j : i + 1;
            }
            char* p = szText;
            for (int i = 0; i < 8; ++i)
            {
                if (i == nBest)
                {
                    *p++ = ':';
                    if (i == 0)
                        *p++ = ':';
                    i += nBestLength - 1;
                    continue;
                }
                p += snprintf(p, (size_t)(szText + sizeof(szText) - p), "%x", uGroups[i]);
                if (i < 7)
                    *p++ = ':';
            }
            *p = '\0';
        }
    }
    else
    {
        return;
    }
    uLength = strlen(szText);
    if (uLength < uBufferSize)
        memcpy(pszBuffer, szText, uLength + 1);
}

int XOsAddressEqual(const XOsAddress* pLeft, const XOsAddress* pRight)
{
    if (pLeft->nFamily != pRight->nFamily || pLeft->uScopeId != pRight->uScopeId)
        return 0;
    return memcmp(pLeft->byBytes, pRight->byBytes, pLeft->nFamily == XOS_FAMILY_IPV4 ? 4 : 16) == 0;
}
