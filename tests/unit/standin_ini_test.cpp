// Ini files of the stand-in platform library.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QZPlatform.h"
#include "TestPlatform.h"
#include "TestText.h"
#include "XOs.h"

namespace
{
// The raw encoding turns bytes that are not UTF-8 into escape units instead of replacing them, so
// a name such as B4 ED CE F3 still leads back to the same file.
XWString WidePath(const std::string& strPath)
{
    XT2W Wide(strPath.c_str(), XENCODE_UTF8_RAW);
    return XWString(Wide.c_str(), Wide.length());
}

class XTempDir
{
public:
    // Writes a file under the wide form of its name, as OpenIniFile is
    // given it, and returns its full path as bytes.
    std::string Write(const std::string& strName, const std::string& strContent)
    {
        std::string strPath = Path() + "/" + strName;
        // Binary mode keeps the line ends as given; text mode on Windows would turn \n into \r\n
        // and blur the two variants of XIniFileTest. If the open fails, the path is returned all
        // the same.
        FILE* pFile = XOsOpenFile(WidePath(strPath).c_str(), "wb");
        if (pFile)
        {
            fwrite(strContent.data(), 1, strContent.size(), pFile);
            fclose(pFile);
        }
        return strPath;
    }
    const std::string& Path() const { return m_Dir.Path(); }

private:
    XTestTempDir m_Dir{"standin_ini"};
};

// The lines carry no line ends, as SetUp adds the variant under test. They hold a byte order mark
// before the first comment, a key given three times as Dup and DUP, and a section that is reopened
// after another one.
const char* const s_apszLines[] = {
    "\xEF\xBB\xBF; a comment line",
    "# another comment",
    "[Downloader]",
    "  IndexFile  =  my index.idx  ",
    "FileUrlPrefix=http://files.example.com/mini/#part",
    "\tEnableDebug\t=\t1 ; traces",
    "EnableIdleDownload=off",
    "Empty=",
    "Dup=first",
    "DUP=second",
    "Long=0123456789",
    "Negative=-12",
    "Big=99999999999",
    "; Commented=1",
    "no equals sign here",
    "[ Other Section ]",
    "Key=other",
    "[downloader]",
    "Late=from a repeated header",
    "Dup=third",
};

struct XStringCase
{
    const char* pszSection;
    const char* pszKey;
    int bFound;
    const char* pszValue;
};

// Names match without regard to case, and the first of repeated keys wins: dup gives first, not
// second or third. A semicolon or hash inside a value does not start a comment. A miss must still
// give an empty string, hence the "" in rows with bFound 0.
const XStringCase s_StringCases[] = {
    {"Downloader", "IndexFile", 1, "my index.idx"},
    {"DOWNLOADER", "indexfile", 1, "my index.idx"},
    {"Downloader", "FileUrlPrefix", 1, "http://files.example.com/mini/#part"},
    {"Downloader", "EnableDebug", 1, "1 ; traces"},
    {"Downloader", "Empty", 1, ""},
    {"Downloader", "dup", 1, "first"},
    {"Downloader", "Late", 1, "from a repeated header"},
    {"Downloader", "Commented", 0, ""},
    {"Downloader", "; Commented", 0, ""},
    {"Downloader", "no equals sign here", 0, ""},
    {"Downloader", "Key", 0, ""},
    {"other section", "KEY", 1, "other"},
    {"Missing", "IndexFile", 0, ""},
    {"", "IndexFile", 0, ""},
};

class XIniFileTest : public testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        std::string strText;
        for (const char* pszLine : s_apszLines)
            strText += std::string(pszLine) + GetParam();
        m_pIni = OpenIniFile(Widen(m_Dir.Write("test.ini", strText)).c_str(), 1);
        // A fatal failure here makes gtest skip the test body but still call TearDown, which is
        // why that checks m_pIni for null.
        ASSERT_NE(m_pIni, nullptr);
    }
    void TearDown() override
    {
        if (m_pIni)
            m_pIni->Release();
    }
    XTempDir m_Dir;
    IIniFile* m_pIni = nullptr;
};

TEST_P(XIniFileTest, GetStringTable)
{
    for (const XStringCase& Case : s_StringCases)
    {
        char szBuffer[64];
        // With the fill, a buffer that GetString left alone cannot pass for the empty string
        // expected on a miss.
        memset(szBuffer, 'Z', sizeof(szBuffer));
        int bFound = m_pIni->GetString(Case.pszSection, Case.pszKey, szBuffer, sizeof(szBuffer));
        EXPECT_EQ(!!bFound, !!Case.bFound) << Case.pszSection << "/" << Case.pszKey;
        EXPECT_STREQ(szBuffer, Case.pszValue) << Case.pszSection << "/" << Case.pszKey;
    }
}

TEST_P(XIniFileTest, GetIntegerSetsOnlyNumbers)
{
    // A number may be followed by other text ("1 ; traces" gives 1), a leading zero does not mean
    // octal (0123456789 gives 123456789), and 99999999999 is held at INT_MAX. Where no number is
    // found, nValue must keep its starting 77.
    struct
    {
        const char* pszKey;
        int bFound;
        int nValue;
    } Cases[] = {
        {"EnableDebug", 1, 1},
        {"Negative", 1, -12},
        {"Big", 1, INT_MAX},
        {"Long", 1, 123456789},
        {"EnableIdleDownload", 0, 77},
        {"Empty", 0, 77},
        {"IndexFile", 0, 77},
        {"Missing", 0, 77},
    };
    for (const auto& Case : Cases)
    {
        int nValue = 77;
        int bFound = m_pIni->GetInteger("downloader", Case.pszKey, &nValue);
        EXPECT_EQ(!!bFound, !!Case.bFound) << Case.pszKey;
        EXPECT_EQ(nValue, Case.nValue) << Case.pszKey;
    }
}

TEST_P(XIniFileTest, GetStringTruncatesToTheBuffer)
{
    // The size includes the terminator: ten digits need 11, and a size of 5 leaves "0123". A cut
    // value still counts as found.
    struct
    {
        unsigned int uSize;
        const char* pszValue;
    } Cases[] = {{11, "0123456789"}, {10, "012345678"}, {5, "0123"}, {1, ""}};
    for (const auto& Case : Cases)
    {
        char szBuffer[16];
        memset(szBuffer, 'Z', sizeof(szBuffer));
        EXPECT_TRUE(m_pIni->GetString("Downloader", "Long", szBuffer, Case.uSize));
        EXPECT_STREQ(szBuffer, Case.pszValue);
        // The largest size is 11 and the buffer has 16 bytes, so this index stays inside it.
        EXPECT_EQ(szBuffer[Case.uSize], 'Z') << "wrote past the buffer of " << Case.uSize;
    }
    // A size of 0 leaves no room even for a terminator, so nothing may be written, yet the key is
    // still reported as found.
    char chUntouched = 'Z';
    EXPECT_TRUE(m_pIni->GetString("Downloader", "Long", &chUntouched, 0));
    EXPECT_EQ(chUntouched, 'Z');
}

INSTANTIATE_TEST_SUITE_P(LineEnds, XIniFileTest, testing::Values("\n", "\r\n"),
                         [](const testing::TestParamInfo<const char*>& Info) {
                             // Test names may hold only letters and digits, so the line end itself
                             // cannot serve as one.
                             return std::string(Info.param[0] == '\r' ? "CrLf" : "Lf");
                         });

TEST(XOpenIniFileTest, MissingOrUnreadableGivesNull)
{
    XTempDir Dir;
    EXPECT_EQ(OpenIniFile(Widen(Dir.Path() + "/absent.ini").c_str(), 1), nullptr);
    // On Linux fopen can open a directory for reading and only the read then fails, so a check of
    // the open alone would not give null here.
    EXPECT_EQ(OpenIniFile(Widen(Dir.Path()).c_str(), 1), nullptr);
    EXPECT_EQ(OpenIniFile(QZW(""), 1), nullptr);
    EXPECT_EQ(OpenIniFile(NULL, 1), nullptr);
}

TEST(XOpenIniFileTest, NamesAreUtf8AndStrayBytesRoundTrip)
{
    XTempDir Dir;
    // A Chinese name, and where names are bytes, a name whose bytes are not
    // UTF-8 at all (Windows names are UTF-16 code units, never bytes).
    std::vector<const char*> Names = {"\xE9\x85\x8D\xE7\xBD\xAE.ini"};
#if !defined(_WIN32)
    Names.push_back("\xB4\xED\xCE\xF3.ini");
#endif
    for (const char* pszName : Names)
    {
        std::string strPath = Dir.Write(pszName, "[version]\nVersionNum=1.0.25\n");
        IIniFile* pIni = OpenIniFile(Widen(strPath).c_str(), 1);
        ASSERT_NE(pIni, nullptr) << strPath;
        char szVersion[32];
        EXPECT_TRUE(pIni->GetString("version", "VersionNum", szVersion, sizeof(szVersion)));
        EXPECT_STREQ(szVersion, "1.0.25");
        pIni->Release();
    }
}

TEST(XOpenIniFileTest, EmptyFileAndLastLineWithoutEnd)
{
    XTempDir Dir;
    IIniFile* pEmpty = OpenIniFile(Widen(Dir.Write("empty.ini", "")).c_str(), 1);
    ASSERT_NE(pEmpty, nullptr);
    // The starting "x" shows that a miss in an empty file clears the buffer. The file itself
    // opens, unlike an absent one.
    char szBuffer[8] = "x";
    EXPECT_FALSE(pEmpty->GetString("a", "b", szBuffer, sizeof(szBuffer)));
    EXPECT_STREQ(szBuffer, "");
    pEmpty->Release();

    IIniFile* pIni = OpenIniFile(Widen(Dir.Write("end.ini", "[a]\nb=last")).c_str(), 1);
    ASSERT_NE(pIni, nullptr);
    EXPECT_TRUE(pIni->GetString("a", "b", szBuffer, sizeof(szBuffer)));
    EXPECT_STREQ(szBuffer, "last");
    pIni->Release();
}

TEST(XOpenIniFileTest, SuccessKeepsErrno)
{
    XTempDir Dir;
    std::string strPath = Dir.Write("x.ini", "[s]\nk=v\n");
    // Set after Write, whose file calls may change errno, and compared only after Release, so the
    // open, both lookups and the release are all covered.
    errno = 2468;
    IIniFile* pIni = OpenIniFile(Widen(strPath).c_str(), 1);
    ASSERT_NE(pIni, nullptr);
    char szBuffer[8];
    int nValue = 0;
    pIni->GetString("s", "k", szBuffer, sizeof(szBuffer));
    // The value "v" is not a number, so this takes the failing path of GetInteger.
    pIni->GetInteger("s", "k", &nValue);
    pIni->Release();
    EXPECT_EQ(errno, 2468);
}
}  // namespace
