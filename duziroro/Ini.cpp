// Ini files with the syntax of Windows profile files, read whole at opening.
#include <limits.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "QZPlatform.h"
#include "XOsErrno.h"
#include "XOsFile.h"

namespace
{
// Reads an ini file whole into memory and answers lookups from that copy. OpenIniFile collects the
// bytes, and Parse splits them once into sections of key and value pairs, kept in file order.
// GetString and GetInteger both go through Find, which scans that list and compares names with
// SameName, so the order of the file decides which duplicate is returned. Nothing is written back,
// and the object lives until Release.
struct XIniSection
{
    std::string strName;
    std::vector<std::pair<std::string, std::string>> Keys;
};

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Moves both pointers inward over the caller's text without copying. Text that is all blanks ends
// with the two pointers equal, which Parse takes for an empty line.
void Trim(const char*& pszBegin, const char*& pszEnd)
{
    while (pszBegin < pszEnd && IsBlank(*pszBegin))
        ++pszBegin;
    while (pszEnd > pszBegin && IsBlank(pszEnd[-1]))
        --pszEnd;
}

// ASCII letters fold; other bytes (GBK, UTF-8) compare exactly.
bool SameName(const std::string& strA, const char* pszB)
{
    size_t i = 0;
    for (; i < strA.size(); ++i)
    {
        unsigned char byA = (unsigned char)strA[i], byB = (unsigned char)pszB[i];
        // The end of pszB is tested before anything else, so a shorter pszB is never read past its
        // terminator.
        if (byB == 0)
            return false;
        if (byA >= 'A' && byA <= 'Z')
            byA += 'a' - 'A';
        if (byB >= 'A' && byB <= 'Z')
            byB += 'a' - 'A';
        if (byA != byB)
            return false;
    }
    // strA is used up here, so the names match only if pszB ends too: "Path" does not match
    // "PathX".
    return pszB[i] == 0;
}

class XIniFile final : public IIniFile
{
public:
    void Parse(const std::string& strText);

    int GetString(const char* pszSection, const char* pszKey, char* pszBuffer, unsigned int uBufferSize) override;
    int GetInteger(const char* pszSection, const char* pszKey, int* pnValue) override;
    // The object deletes itself, so the pointer must not be used after this call.
    void Release() override { delete this; }

private:
    const std::string* Find(const char* pszSection, const char* pszKey) const;
    std::vector<XIniSection> m_Sections;
};

void XIniFile::Parse(const std::string& strText)
{
    const char* p = strText.data();
    const char* pszTextEnd = p + strText.size();
    if (strText.size() >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    // Keys ahead of the first section header belong to a section without a
    // name.
    m_Sections.push_back(XIniSection());
    while (p < pszTextEnd)
    {
        // "\r\n", a lone '\n' and a lone '\r' each end a line; the last line needs no line end.
        const char* pszLineEnd = p;
        while (pszLineEnd < pszTextEnd && *pszLineEnd != '\n' && *pszLineEnd != '\r')
            ++pszLineEnd;
        const char* pszBegin = p;
        const char* pszEnd = pszLineEnd;
        p = pszLineEnd;
        if (p < pszTextEnd && *p == '\r')
            ++p;
        if (p < pszTextEnd && *p == '\n')
            ++p;

        Trim(pszBegin, pszEnd);
        // A comment mark counts only at the start of a line. In "a=1 ; on" the value is "1 ; on".
        if (pszBegin == pszEnd || *pszBegin == ';' || *pszBegin == '#')
            continue;
        if (*pszBegin == '[')
        {
            const char* pszNameBegin = pszBegin + 1;
            const char* pszNameEnd = (const char*)memchr(pszNameBegin, ']', pszEnd - pszNameBegin);
            // A header without ']' takes the rest of the line as its name; text after a ']' is
            // dropped.
            if (!pszNameEnd)
                pszNameEnd = pszEnd;
            Trim(pszNameBegin, pszNameEnd);
            XIniSection Section;
            Section.strName.assign(pszNameBegin, pszNameEnd);
            m_Sections.push_back(std::move(Section));
            continue;
        }
        // The first '=' splits the line, so " a = b=c " gives key "a" and value "b=c". A line
        // without '=' is skipped.
        const char* pszEqual = (const char*)memchr(pszBegin, '=', pszEnd - pszBegin);
        if (!pszEqual)
            continue;
        const char* pszKeyBegin = pszBegin;
        const char* pszKeyEnd = pszEqual;
        const char* pszValueBegin = pszEqual + 1;
        const char* pszValueEnd = pszEnd;
        Trim(pszKeyBegin, pszKeyEnd);
        Trim(pszValueBegin, pszValueEnd);
        // back() is valid even before any header, because the nameless section was pushed ahead of
        // the loop.
        m_Sections.back().Keys.emplace_back(std::string(pszKeyBegin, pszKeyEnd),
                                            std::string(pszValueBegin, pszValueEnd));
    }
}

// The first occurrence wins, also across repeated section headers.
const std::string* XIniFile::Find(const char* pszSection, const char* pszKey) const
{
    if (!pszSection || !pszKey)
        return NULL;
    for (const XIniSection& Section : m_Sections)
    {
        if (!SameName(Section.strName, pszSection))
            continue;
        // When the key is not in this section the search goes on, so a later section of the same
        // name can still supply it.
        for (const auto& Key : Section.Keys)
            if (SameName(Key.first, pszKey))
                return &Key.second;
    }
    return NULL;
}

int XIniFile::GetString(const char* pszSection, const char* pszKey, char* pszBuffer, unsigned int uBufferSize)
{
    const std::string* pstrValue = Find(pszSection, pszKey);
    // A buffer with room is terminated even when the key is missing, and then holds an empty
    // string. A value that is too long is cut: "hello" into 4 bytes gives "hel", and the result is
    // still 1.
    if (pszBuffer && uBufferSize > 0)
    {
        size_t uCopy = 0;
        if (pstrValue)
        {
            uCopy = pstrValue->size();
            if (uCopy > uBufferSize - 1)
                uCopy = uBufferSize - 1;
            memcpy(pszBuffer, pstrValue->data(), uCopy);
        }
        pszBuffer[uCopy] = '\0';
    }
    return pstrValue != NULL;
}

// A number is an optional sign and at least one digit at the start of the
// value, as Windows reads profile integers ("1 ; on" is 1); beyond the int
// range it saturates.
int XIniFile::GetInteger(const char* pszSection, const char* pszKey, int* pnValue)
{
    const std::string* pstrValue = Find(pszSection, pszKey);
    // On each return of 0 *pnValue is left untouched, so a caller can preset its default there.
    if (!pstrValue || !pnValue)
        return 0;
    const char* p = pstrValue->c_str();
    bool bNegative = false;
    if (*p == '+' || *p == '-')
        bNegative = (*p++ == '-');
    if (*p < '0' || *p > '9')
        return 0;
    long long llValue = 0;
    while (*p >= '0' && *p <= '9')
    {
        // Digits stop counting once the value is above 2147483648, which keeps llValue far from
        // overflow while the rest are skipped. The bound is INT_MAX + 1 so that "-2147483648"
        // comes out exact.
        if (llValue <= (long long)INT_MAX + 1)
            llValue = llValue * 10 + (*p - '0');
        ++p;
    }
    if (bNegative)
        llValue = -llValue;
    if (llValue > INT_MAX)
        llValue = INT_MAX;
    if (llValue < INT_MIN)
        llValue = INT_MIN;
    *pnValue = (int)llValue;
    return 1;
}
}  // namespace

// The second argument is accepted and ignored: files are only read.
IIniFile* OpenIniFile(const QZWCHAR* pszFileName, int nFlags)
{
    if (!pszFileName || !*pszFileName)
        return NULL;
    XOsErrnoKeeper Errno;
    XOS_FILE hFile = XOsFileOpen(pszFileName, XOS_FILE_READ);
    if (hFile == XOS_INVALID_FILE)
    {
        Errno.LeaveCurrent();
        return NULL;
    }
    std::string strText;
    char szBlock[4096];
    size_t uRead = 0;
    int bReadOk;
    // To the end as it is now, whatever size the file had at the open.
    while ((bReadOk = XOsFileReadAt(hFile, szBlock, sizeof(szBlock), strText.size(), &uRead)) && uRead > 0)
        strText.append(szBlock, uRead);
    XOsFileClose(hFile);
    if (!bReadOk)
    {
        Errno.LeaveCurrent();
        return NULL;
    }
    XIniFile* pIni = new (std::nothrow) XIniFile;
    if (!pIni)
    {
        Errno.LeaveCurrent();
        return NULL;
    }
    pIni->Parse(strText);
    return pIni;
}
