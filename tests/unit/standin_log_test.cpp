// Log formatting and sinks of the stand-in platform library.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QZPlatform.h"
#include "QZStandIn.h"
#include "TestPlatform.h"

namespace
{
// The placeholder makes a message that was not captured show up as a mismatch, where back() on an
// empty vector would be undefined.
std::string LastText(const XLogCapture& Capture)
{
    std::vector<XLogEntry> Entries = Capture.Entries();
    return Entries.empty() ? std::string("<none>") : Entries.back().strText;
}

TEST(XLogFormatTest, Numbers)
{
    XLogCapture Capture;
    struct
    {
        const char* pszExpected;
        // Ten cases are logged in either build, so two slots are spare; n must not pass 12.
        std::string strActual;
    } Cases[12];
    int n = 0;
// Logs first, then stores the text just captured, so the order of the statements matters. The
// macro expands to three statements and cannot be the body of an unbraced if.
#define QZ_CASE(expected, ...)                 \
    Log(LOG_ERROR, __VA_ARGS__);               \
    Cases[n].pszExpected = expected;           \
    Cases[n++].strActual = LastText(Capture)
    QZ_CASE("42 -7 +5", "%d %i %+d", 42, -7, 5);
    QZ_CASE("[   42][42   ][00042]", "[%5d][%-5d][%05d]", 42, 42, 42);
    QZ_CASE("4294967295 ff FF 0x1f", "%u %x %X %#x", -1, 255, 255, 31);
    QZ_CASE("-9223372036854775808 18446744073709551615", "%lld %llu", INT64_MIN, UINT64_MAX);
    // I64 is Microsoft's spelling of the long long length and has to work on each platform.
    QZ_CASE("-9223372036854775807 18446744073709551615", "%I64d %I64u", -INT64_MAX, UINT64_MAX);
#if SIZE_MAX > 0xFFFFFFFFu
    // The value is above 4294967295, so a size_t read as 32 bits would show up.
    QZ_CASE("123456789012 -5", "%zu %ld", (size_t)123456789012ull, -5L);
#else
    // A 32-bit size_t (32-bit Windows).
    QZ_CASE("4000000000 -5", "%zu %ld", (size_t)4000000000u, -5L);
#endif
    // The star takes its width from the arguments: 3 pads the first 7 to three columns, and the
    // precision .3 pads the second with zeros.
    QZ_CASE("[  7][007]", "[%*d][%.3d]", 3, 7, 7);
    QZ_CASE("A 100% x", "%c 100%% %c", 'A', 'x');
    // The length prefixes narrow the argument: 511 is 0x1FF, whose low byte is 255, and 0xFFFF
    // read as a signed short is -1.
    QZ_CASE("65535 255 -1", "%hu %hhu %hd", 65535, 511, 0xFFFF);
    QZ_CASE("1.50 2e+00", "%.2f %.0e", 1.5, 2.0);
#undef QZ_CASE
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(Cases[i].strActual, Cases[i].pszExpected) << "case " << i;
}

TEST(XLogFormatTest, Pointer)
{
    XLogCapture Capture;
    int nLocal = 0;
    char szExpected[64];
    // The text of %p is left to the C library, so the expected string comes from snprintf and not
    // from a literal.
    snprintf(szExpected, sizeof(szExpected), "at %p.", (void*)&nLocal);
    Log(LOG_ERROR, "at %p.", (void*)&nLocal);
    EXPECT_EQ(LastText(Capture), szExpected);
}

TEST(XLogFormatTest, Strings)
{
    XLogCapture Capture;
    struct XCase
    {
        std::string strExpected;
        std::string strActual;
    };
    std::vector<XCase> Cases;
// Some literals in the cases are split, as in "\x81" "0", because a hex escape would take in the
// hex digits that follow it.
#define QZ_CASE(expected, ...) \
    Log(LOG_ERROR, __VA_ARGS__); \
    Cases.push_back(XCase{expected, LastText(Capture)})
    // GBK narrow text, in the format and in arguments, comes out as UTF-8.
    QZ_CASE("\xE9\x94\x99\xE8\xAF\xAF: \xE9\x94\x99\xE8\xAF\xAF", "\xB4\xED\xCE\xF3: %s", "\xB4\xED\xCE\xF3");
    // Wide text is UTF-16, including pairs, whichever spelling.
    QZ_CASE("[\xE9\x94\x99\xF0\x9F\x98\x80][a/b]", "[%ls][%ws]", QZW("\u9519\U0001F600"), QZW("a/b"));
    // Precision cuts the text and width pads it, on the right when there is a minus sign.
    QZ_CASE("[ab][   ab][ab   ][abc]", "[%.2s][%5s][%-5s][%.3ls]", "abcdef", "ab", "ab", QZW("abcdef"));
    // Width counts characters, not bytes.
    QZ_CASE("[  \xE9\x94\x99]", "[%3ls]", QZW("\u9519"));
    QZ_CASE("(null) (null)", "%s %ls", (const char*)NULL, (const QZWCHAR*)NULL);
    // Bytes that do not convert are shown, not dropped.
    QZ_CASE("a\\x81" "0b \\xFF", "a%sb %s", "\x81" "0", "\xFF");
    // A lead byte without its trail at the end of the format itself is shown as an escape too.
    QZ_CASE("x\\xB4", "x\xB4");
    // Code page 936 gives the user-defined pairs characters of the private
    // use area (U+E4C6, U+E585), on every build as on Windows.
    QZ_CASE("[\xEE\x93\x86] [\xEE\x96\x85]", "[%s] [\xA2\xA0]", "\xA1\x40");
    // Stray bytes kept in wide names by the raw encoding, and lone surrogates.
    QZ_CASE("n\\xFF\\x80 ?", "%ls %ls", QZW("n\xDCFF\xDC80"), QZW("\xD800"));
    // A percent sign that starts no known conversion is copied as it stands.
    QZ_CASE("end%", "end%");
    QZ_CASE("%q stays", "%q stays");
    QZ_CASE("QZLOG_FAILED_JUMP(nRetCode == 1) at FileMgr.cpp:120 in XFileMgr::Setup",
            "QZLOG_FAILED_JUMP(%s) at %s:%d in %s", "nRetCode == 1", "FileMgr.cpp", 120, "XFileMgr::Setup");
#undef QZ_CASE
    for (size_t i = 0; i < Cases.size(); ++i)
        EXPECT_EQ(Cases[i].strActual, Cases[i].strExpected) << "case " << i;
}

TEST(XLogTest, KeepsLevelAndErrno)
{
    XLogCapture Capture;
    errno = 5555;
    // Both arguments hold text that does not convert cleanly, 81 FF in the narrow one and a lone
    // surrogate in the wide one, so errno is watched across the error paths as well.
    Log(LOG_DEBUG, "detail %s %ls", "\x81\xFF\xB4\xED", QZW("\xD800\u0E01"));
    EXPECT_EQ(errno, 5555);
    Log(LOG_ERROR, "failure");
    std::vector<XLogEntry> Entries = Capture.Entries();
    ASSERT_EQ(Entries.size(), 2u);
    EXPECT_EQ(Entries[0].nLevel, LOG_DEBUG);
    EXPECT_EQ(Entries[1].nLevel, LOG_ERROR);
    EXPECT_EQ(Entries[1].strText, "failure");
}

TEST(XLogCaptureTest, FailuresAndSearch)
{
    XLogCapture Capture;
    Log(LOG_ERROR, "QZLOG_FAILED_JUMP(%s) at %s:%d in %s", "pszLineEnd", "FileTree.cpp", 10, "XFileTreeFolder::Load");
    Log(LOG_DEBUG, "ParseHttpUrl:Scheme = [%ws]", QZW("https"));
    // A condition that itself holds the separators of the line.
    Log(LOG_ERROR, "QZLOG_FAILED_JUMP(%s) at %s:%d in %s", "f(\") at \", \" in \")", "Setting.cpp", 7,
        "XSetting::ParseHttpUrl");
    // Only entries in the QZLOG_FAILED_JUMP form are returned, each as condition and function; the
    // ParseHttpUrl line in between is left out.
    std::vector<std::pair<std::string, std::string>> Failures = Capture.Failures();
    ASSERT_EQ(Failures.size(), 2u);
    EXPECT_EQ(Failures[0], std::make_pair(std::string("pszLineEnd"), std::string("XFileTreeFolder::Load")));
    EXPECT_EQ(Failures[1],
              std::make_pair(std::string("f(\") at \", \" in \")"), std::string("XSetting::ParseHttpUrl")));
    EXPECT_TRUE(Capture.Contains("Scheme = [https]"));
    // The closing bracket matters: without it, "[http" would also be found inside "[https]".
    EXPECT_FALSE(Capture.Contains("Scheme = [http]"));
    EXPECT_EQ(Capture.Count(), 3u);
    Capture.Clear();
    EXPECT_EQ(Capture.Count(), 0u);
    EXPECT_TRUE(Capture.Entries().empty());
}

TEST(XLogCaptureTest, CountOnlyAndNesting)
{
    XLogCapture Outer;
    {
        // The inner capture takes the messages while it lives, and with true it counts them
        // without keeping their text. Once it is gone the outer one receives again, so Outer sees
        // only "three".
        XLogCapture Inner(true);
        Log(LOG_ERROR, "one");
        Log(LOG_ERROR, "two");
        EXPECT_EQ(Inner.Count(), 2u);
        EXPECT_TRUE(Inner.Entries().empty());
    }
    Log(LOG_ERROR, "three");
    EXPECT_EQ(Outer.Count(), 1u);
    EXPECT_EQ(LastText(Outer), "three");
}

TEST(XLogTest, DefaultSinkWritesTimedLinesToTheFileNamedByTheEnvironment)
{
    XTestTempDir Dir("standin_log");
    ASSERT_FALSE(Dir.Path().empty());
    std::string strLogFile = Dir.Path("log.txt");
    TestSetEnv("QZ_LOG_FILE", strLogFile.c_str());
    // The log is written by a separate program that starts with the variable already set. It is
    // unset before the exit code is asserted, as a failed ASSERT returns at once and would leave
    // it set for later tests.
    int nExitCode = XTestChild(TestProgramPath("standin_log_child"), {}).Finish();
    TestUnsetEnv("QZ_LOG_FILE");
    ASSERT_EQ(nExitCode, 0);

    std::ifstream File(strLogFile);
    std::vector<std::string> Lines;
    for (std::string strLine; std::getline(File, strLine);)
        Lines.push_back(strLine);
    // Line ends inside a logged text do not split its entry.
    ASSERT_EQ(Lines.size(), 3u);
    // Date, space, time with milliseconds and space make 10 + 1 + 12 + 1 = 24 characters, the
    // offset used by substr below.
    std::regex Head("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
    for (const std::string& strLine : Lines)
        EXPECT_TRUE(std::regex_search(strLine, Head)) << strLine;
    EXPECT_EQ(Lines[0].substr(24), "ERROR \xE9\x94\x99\xE8\xAF\xAF 7");
    EXPECT_EQ(Lines[1].substr(24), "DEBUG wide \xF0\x9F\x98\x80");
    // Carriage return and line feed inside a text are written as visible escapes, while a tab
    // stays a tab.
    EXPECT_EQ(Lines[2].substr(24), "WARNING name a\\r\\nb\tend");
}
}  // namespace
