// Normalisation of the file names that the host hands in.
#include <string>

#include <gtest/gtest.h>

#include "FileMgr.h"
#include "TestText.h"

namespace
{
TEST(NormalizeFileNameTest, Table)
{
    struct XCase
    {
        const char* pszIn;
        const char* pszOut;
    } Cases[] = {
        {"data\\maps\\a.dat ", "data/maps/a.dat"},
        {"data/a.dat", "data/a.dat"},
        // Spaces go in the first step, tabs in the second.
        {" \tname\t ", "name"},
        // Tabs at both ends shield the spaces from the first step.
        {"\t name \t", " name "},
        {"\t \t", " "},
        {"    ", ""},
        {"\t\t", ""},
        {"", ""},
        {"  a b  ", "a b"},
        {"\\\\x\\", "//x/"},
        // Only spaces and tabs count as blanks.
        {"\r\na.dat\n", "\r\na.dat\n"},
        {"\va.dat\f", "\va.dat\f"},
        // A space between a tab and an end survives; a tab between a space
        // and an end does not.
        {"a.dat \t", "a.dat "},
        {"\t a.dat", " a.dat"},
        {"a.dat\t ", "a.dat"},
        {" \ta.dat", "a.dat"},
    };
    for (const XCase& Case : Cases)
    {
        XWString strName = Widen(Case.pszIn);
        NormalizeFileName(strName);
        EXPECT_EQ(strName, Widen(Case.pszOut)) << "input [" << Case.pszIn << "]";
    }
}

TEST(NormalizeFileNameTest, KeepsOtherCharacters)
{
    // Non-ASCII code units, among them the full-width space, are not blanks.
    XWString strName = QZW("\u3000\u6570\u636E\\\u00E9.dat\u3000");
    NormalizeFileName(strName);
    EXPECT_EQ(strName, XWString(QZW("\u3000\u6570\u636E/\u00E9.dat\u3000")));
}
}  // namespace
