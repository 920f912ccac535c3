// The wait of a file that failed for good and the time of the next
// completion check.
#include <gtest/gtest.h>

#include "FailedFileBackoff.h"

namespace
{
const XWString FILE_X = QZW("x.dat");
const XWString FILE_Y = QZW("y.dat");

TEST(FailedFileBackoff, TheWaitDoublesUpToOneHour)
{
    XFailedFileBackoff Backoff;
    const int64_t Expected[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (size_t i = 0; i < sizeof(Expected) / sizeof(Expected[0]); i++)
    {
        SCOPED_TRACE(i + 1);
        // The wait counts from the time of each failure.
        int64_t tNow = 1000 + (int64_t)i * 7;
        Backoff.OnFileFailed(FILE_X, tNow);
        EXPECT_EQ(Backoff.GetRetryTime(FILE_X) - tNow, Expected[i]);
    }
    // Each file counts its own failures.
    Backoff.OnFileFailed(FILE_Y, 5000);
    EXPECT_EQ(Backoff.GetRetryTime(FILE_Y), 5030);
}

TEST(FailedFileBackoff, AFileWaitsUntilItsRetryTimeAndNotOnceStored)
{
    XFailedFileBackoff Backoff;
    EXPECT_EQ(Backoff.IsWaiting(FILE_X, 0), 0);
    EXPECT_EQ(Backoff.GetRetryTime(FILE_X), 0);

    Backoff.OnFileFailed(FILE_X, 100);
    EXPECT_EQ(Backoff.IsWaiting(FILE_X, 100), 1);
    EXPECT_EQ(Backoff.IsWaiting(FILE_X, 129), 1);
    EXPECT_EQ(Backoff.IsWaiting(FILE_X, 130), 0);
    EXPECT_EQ(Backoff.IsWaiting(FILE_Y, 100), 0);

    // Stored: no wait, and its count starts again.
    Backoff.OnFileStored(FILE_X);
    EXPECT_EQ(Backoff.IsWaiting(FILE_X, 100), 0);
    Backoff.OnFileFailed(FILE_X, 200);
    EXPECT_EQ(Backoff.GetRetryTime(FILE_X), 230);
}

TEST(FailedFileBackoff, TheCheckIsDueAtTheFirstRetryTime)
{
    XFailedFileBackoff Backoff;
    EXPECT_EQ(Backoff.IsCheckDue(0), 1);

    Backoff.OnFileFailed(FILE_X, 100);  // 130
    EXPECT_EQ(Backoff.GetNextCheckTime(), 130);
    Backoff.OnFileFailed(FILE_Y, 100);  // 130
    Backoff.OnFileFailed(FILE_Y, 110);  // 170: later, the check stays
    EXPECT_EQ(Backoff.GetNextCheckTime(), 130);
    EXPECT_EQ(Backoff.IsCheckDue(129), 0);
    EXPECT_EQ(Backoff.IsCheckDue(130), 1);

    // A whole walk at 130: y waits until 170, x's time has come.
    Backoff.ScheduleCheck(130);
    EXPECT_EQ(Backoff.GetNextCheckTime(), 170);
    // Past every retry time: due at once.
    Backoff.ScheduleCheck(170);
    EXPECT_EQ(Backoff.GetNextCheckTime(), 0);
}

TEST(FailedFileBackoff, AFailureAfterAStaleCheckTimeMovesTheCheckLater)
{
    XFailedFileBackoff Backoff;
    Backoff.OnFileFailed(FILE_X, 100);  // check at 130
    // The check time has passed without a walk: the new failure sets it.
    Backoff.OnFileFailed(FILE_Y, 500);
    EXPECT_EQ(Backoff.GetNextCheckTime(), 530);
}

TEST(FailedFileBackoff, AStoredFileThatHadFailedMakesTheCheckDueAtOnce)
{
    XFailedFileBackoff Backoff;
    Backoff.OnFileFailed(FILE_X, 100);
    Backoff.OnFileStored(FILE_Y);
    EXPECT_EQ(Backoff.IsCheckDue(100), 0);
    Backoff.OnFileStored(FILE_X);
    EXPECT_EQ(Backoff.IsCheckDue(100), 1);
}

TEST(FailedFileBackoff, AWalkThatStoppedEarlyWaitsTheFirstWait)
{
    XFailedFileBackoff Backoff;
    Backoff.PostponeCheck(1000);
    EXPECT_EQ(Backoff.IsCheckDue(1029), 0);
    EXPECT_EQ(Backoff.IsCheckDue(1030), 1);
}
} // namespace
