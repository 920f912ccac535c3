// The text rules of a response's header: its status code, its fields, its
// bytes in a log line.
#include "HttpHeaderText.h"

#include <stdint.h>
#include <string.h>

#include <string>

bool IsRedirectCode(int nCode)
{
    return nCode == 301 || nCode == 302 || nCode == 303 || nCode == 307;
}

void LowercaseText(char* pszText)
{
    for (; *pszText; ++pszText)
    {
        if (*pszText >= 'A' && *pszText <= 'Z')
            *pszText = (char)(*pszText - 'A' + 'a');
    }
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int ReadSignedDecimal(const char* pszText)
{
    int64_t nValue = 0;
    bool bNegative = false;

    while (IsSpace(*pszText))
        ++pszText;
    if (*pszText == '+' || *pszText == '-')
        bNegative = (*pszText++ == '-');
    for (; *pszText >= '0' && *pszText <= '9'; ++pszText)
    {
        if (nValue <= INT64_C(0x80000000))
            nValue = nValue * 10 + (*pszText - '0');
    }
    if (bNegative)
        nValue = -nValue;
    if (nValue > INT32_MAX)
        return INT32_MAX;
    if (nValue < INT32_MIN)
        return INT32_MIN;
    return (int)nValue;
}

int ReadContentLength(const char* pszText, unsigned int* puValue)
{
    uint64_t uValue = 0;

    while (IsSpace(*pszText))
        ++pszText;
    if (*pszText < '0' || *pszText > '9')
        return 0;
    for (; *pszText >= '0' && *pszText <= '9'; ++pszText)
    {
        uValue = uValue * 10 + (unsigned int)(*pszText - '0');
        if (uValue > 0xFFFFFFFFu)
            return 0;
    }
    *puValue = (unsigned int)uValue;
    return 1;
}

bool HasControlOrSpace(const char* pszText)
{
    for (; *pszText; ++pszText)
    {
        unsigned char byChar = (unsigned char)*pszText;
        if (byChar <= 0x20 || byChar == 0x7F)
            return true;
    }
    return false;
}

void EscapeForLog(const unsigned char* pbyData, size_t uLength, size_t uMaxLength, char* pszOut)
{
    static const char s_szHexDigits[] = "0123456789abcdef";

    if (uLength > uMaxLength)
        uLength = uMaxLength;
    for (size_t i = 0; i < uLength; ++i)
    {
        unsigned char byChar = pbyData[i];
        if (byChar < 0x20 || byChar == 0x7F)
        {
            *pszOut++ = '\\';
            *pszOut++ = 'x';
            *pszOut++ = s_szHexDigits[byChar >> 4];
            *pszOut++ = s_szHexDigits[byChar & 0x0F];
        }
        else
        {
            *pszOut++ = (char)byChar;
        }
    }
    *pszOut = '\0';
}

bool IsKeptAlive(const char* pszHeader)
{
    const char* pszField = nullptr;
    const char* pszEnd = nullptr;

    if (strncmp(pszHeader, "http/1.1 ", 9) != 0)
        return false;
    for (pszField = strstr(pszHeader, "\r\nconnection:"); pszField; pszField = strstr(pszEnd, "\r\nconnection:"))
    {
        pszField += 13;
        pszEnd = strstr(pszField, "\r\n");
        if (!pszEnd)
            pszEnd = pszField + strlen(pszField);
        std::string strValue(pszField, (size_t)(pszEnd - pszField));
        if (strValue.find("close") != std::string::npos)
            return false;
    }
    return true;
}
