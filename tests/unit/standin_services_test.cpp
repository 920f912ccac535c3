// CRC32, file size, tick count and translation of the stand-in library.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "QZPlatform.h"

namespace
{
TEST(XCrcTest, EqualsZlib)
{
    std::string strLarge;
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block by one, so byte 0 is 0
    // and byte 256 is 1.
    for (int i = 0; i < 100000; ++i)
        strLarge.push_back((char)(i * 7 + (i >> 8)));
    // The explicit length of 4 is needed because the text starts with zeros and would otherwise be
    // taken as empty.
    const std::string astrInputs[] = {"", "a", "123456789", std::string("\0\0\0\xFF", 4), strLarge};
    for (const std::string& strInput : astrInputs)
    {
        unsigned int uExpected = (unsigned int)crc32(0, (const Bytef*)strInput.data(), (uInt)strInput.size());
        EXPECT_EQ(QZ_CRC32(0, strInput.data(), (unsigned int)strInput.size()), uExpected) << strInput.size();
    }
    // A fixed value keeps this check independent of zlib.
    EXPECT_EQ(QZ_CRC32(0, "123456789", 9), 0xCBF43926u);
    // The seed continues a CRC over a second piece.
    unsigned int uFirst = QZ_CRC32(0, strLarge.data(), 500);
    EXPECT_EQ(QZ_CRC32(uFirst, strLarge.data() + 500, (unsigned int)strLarge.size() - 500),
              QZ_CRC32(0, strLarge.data(), (unsigned int)strLarge.size()));
    // No data leaves the seed unchanged, even with a null pointer, where zlib's own crc32 would
    // return 0.
    EXPECT_EQ(QZ_CRC32(0x12345678u, NULL, 0), 0x12345678u);
}

TEST(XFileSizeTest, SizeOfAnOpenStreamKeepsThePosition)
{
    FILE* pFile = tmpfile();
    ASSERT_NE(pFile, nullptr);
    uint64_t uSize = 99;
    ASSERT_TRUE(QZ_GetFileSize(&uSize, pFile));
    EXPECT_EQ(uSize, 0u);
    std::string strData(12345, 'x');
    fwrite(strData.data(), 1, strData.size(), pFile);
    // A position that is neither start nor end reveals a size query that seeks and does not
    // return.
    fseek(pFile, 100, SEEK_SET);
    errno = 1357;
    ASSERT_TRUE(QZ_GetFileSize(&uSize, pFile));
    EXPECT_EQ(errno, 1357);
    EXPECT_EQ(uSize, 12345u);
    EXPECT_EQ(ftell(pFile), 100);
    fclose(pFile);
}

TEST(XFileSizeTest, FailsWithoutASeekableStream)
{
    uint64_t uSize = 0;
    EXPECT_FALSE(QZ_GetFileSize(&uSize, NULL));
    int anPipe[2];
#if defined(_WIN32)
    ASSERT_EQ(_pipe(anPipe, 4096, _O_BINARY), 0);
    FILE* pPipe = _fdopen(anPipe[0], "rb");
#else
    ASSERT_EQ(pipe(anPipe), 0);
    FILE* pPipe = fdopen(anPipe[0], "rb");
#endif
    ASSERT_NE(pPipe, nullptr);
    // A pipe cannot seek, so its size is unknown even though the stream is open.
    EXPECT_FALSE(QZ_GetFileSize(&uSize, pPipe));
    fclose(pPipe);
#if defined(_WIN32)
    // fclose released only the read end; the write end has no stream and is closed by itself.
    _close(anPipe[1]);
#else
    close(anPipe[1]);
#endif
}

// The system's monotonic clock (CLOCK_MONOTONIC; the performance counter
// on Windows).
uint32_t MonotonicMilliseconds()
{
    return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(XTickTest, FollowsTheMonotonicClockInMilliseconds)
{
    // The tick must lie between two readings of the same clock. With 0xFFFFFFFE before, 1 as tick
    // and 2 after, the differences are 3 and 4, so the check still holds.
    uint32_t uBefore = MonotonicMilliseconds();
    uint32_t uTick = QZ_GetTickCount();
    uint32_t uAfter = MonotonicMilliseconds();
    // Unsigned differences hold across the 32-bit wrap.
    EXPECT_LE(uTick - uBefore, uAfter - uBefore);
}

TEST(XTranslateTest, ReturnsItsArgument)
{
    const char* pszText = "\xB4\xED\xCE\xF3";
    // This compares pointers, not text: the very same pointer must come back.
    EXPECT_EQ(Translate(pszText), pszText);
    ASSERT_NE(Translate(NULL), nullptr);
    EXPECT_STREQ(Translate(NULL), "");
}
}  // namespace
