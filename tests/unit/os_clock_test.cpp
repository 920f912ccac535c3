// The one clock of the OS layer: monotonic seconds on a large base, the
// millisecond tick, and the manual mode that tests drive.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <thread>
#include <vector>

#include "XOs.h"

namespace
{

class OsClockTest : public ::testing::Test
{
protected:
    void TearDown() override { XOsClockSetReal(); }
};

TEST_F(OsClockTest, ManualClockMovesOnlyWhenTold)
{
    XOsClockSetManual(5000);
    EXPECT_EQ(XOsTickCount(), 5000u);
    EXPECT_EQ(XOsTimeSeconds(), XOS_TIME_BASE_SECONDS + 5);

    XOsClockAdvance(999);
    EXPECT_EQ(XOsTickCount(), 5999u);
    EXPECT_EQ(XOsTimeSeconds(), XOS_TIME_BASE_SECONDS + 5) << "whole seconds, cut down";

    XOsClockAdvance(1);
    EXPECT_EQ(XOsTickCount(), 6000u);
    EXPECT_EQ(XOsTimeSeconds(), XOS_TIME_BASE_SECONDS + 6);

    XOsClockSetManual(0);
    EXPECT_EQ(XOsTickCount(), 0u) << "setting again replaces the value";
    EXPECT_EQ(XOsTimeSeconds(), XOS_TIME_BASE_SECONDS);
}

TEST_F(OsClockTest, TickWrapsAt32BitsWhileSecondsGoOn)
{
    const uint64_t uStart = UINT64_C(0xFFFFFFFF) - 9;
    XOsClockSetManual(uStart);
    uint32_t uBefore = XOsTickCount();
    int64_t nBefore = XOsTimeSeconds();
    EXPECT_EQ(uBefore, 0xFFFFFFF6u);

    XOsClockAdvance(20);
    uint32_t uAfter = XOsTickCount();
    EXPECT_EQ(uAfter, 10u);
    EXPECT_EQ((uint32_t)(uAfter - uBefore), 20u) << "the unsigned difference survives the wrap";
    EXPECT_EQ(XOsTimeSeconds(), XOS_TIME_BASE_SECONDS + (int64_t)((uStart + 20) / 1000));
    EXPECT_GE(XOsTimeSeconds(), nBefore);
}

TEST_F(OsClockTest, AdvanceFromManyThreadsLosesNothing)
{
    XOsClockSetManual(0);
    std::vector<std::thread> Threads;
    for (int i = 0; i < 4; ++i)
        Threads.emplace_back([] {
            for (int j = 0; j < 1000; ++j)
                XOsClockAdvance(1);
        });
    for (std::thread& Thread : Threads)
        Thread.join();
    EXPECT_EQ(XOsTickCount(), 4000u);
}

TEST_F(OsClockTest, RealClockIsBackAfterManualMode)
{
    // Far beyond any real uptime, so the two cannot be mistaken.
    XOsClockSetManual(UINT64_C(1) << 50);
    int64_t nManual = XOsTimeSeconds();
    XOsClockSetReal();
    int64_t nReal = XOsTimeSeconds();
    EXPECT_LT(nReal, nManual);
    EXPECT_GE(nReal, XOS_TIME_BASE_SECONDS);

    // Monotonic: never goes back between two reads.
    EXPECT_GE(XOsTimeSeconds(), nReal);
}

TEST_F(OsClockTest, TimeZeroLiesFarInThePast)
{
    // Members that start at time 0 must count as long expired.
    EXPECT_GT(XOsTimeSeconds() - 0, INT64_C(30) * 24 * 3600 * 365);
}

// The calendar time of log lines: the local date and time of the C library's
// own clock, field by field.
TEST(OsLocalTimeTest, AgreesWithTheCalendarOfTheRunTimeLibrary)
{
    for (int nTry = 0; nTry < 3; ++nTry)
    {
        time_t tBefore = time(nullptr);
        XOsLocalTime Local;
        XOsGetLocalTime(&Local);
        time_t tAfter = time(nullptr);
        ASSERT_GE(Local.nMonth, 1);
        ASSERT_LE(Local.nMonth, 12);
        ASSERT_GE(Local.nDay, 1);
        ASSERT_LE(Local.nDay, 31);
        ASSERT_GE(Local.nHour, 0);
        ASSERT_LE(Local.nHour, 23);
        ASSERT_GE(Local.nMinute, 0);
        ASSERT_LE(Local.nMinute, 59);
        ASSERT_GE(Local.nSecond, 0);
        ASSERT_LE(Local.nSecond, 60);
        ASSERT_GE(Local.nMillisecond, 0);
        ASSERT_LE(Local.nMillisecond, 999);
        struct tm Fields;
        memset(&Fields, 0, sizeof(Fields));
        Fields.tm_year = Local.nYear - 1900;
        Fields.tm_mon = Local.nMonth - 1;
        Fields.tm_mday = Local.nDay;
        Fields.tm_hour = Local.nHour;
        Fields.tm_min = Local.nMinute;
        Fields.tm_sec = Local.nSecond;
        Fields.tm_isdst = -1;
        time_t tLocal = mktime(&Fields);
        // A change of daylight saving time in between: read again.
        if (tLocal >= tBefore - 1 && tLocal <= tAfter + 1)
            return;
    }
    ADD_FAILURE() << "the local time is not the run-time library's";
}

}  // namespace
