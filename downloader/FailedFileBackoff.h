// The files that failed for good (five attempts, or a wrong CRC), how long
// each waits before the completion check queues it again, and when that
// check walks the index next. The worker's alone.
#ifndef FAILEDFILEBACKOFF_H
#define FAILEDFILEBACKOFF_H

#include <map>

#include "QZTypes.h"

// Wait after the first failure of a file; it doubles with each further
// failure of the same file, up to the cap.
#define FAILED_RETRY_FIRST_SECONDS 30
#define FAILED_RETRY_MAX_SECONDS 3600

class XFailedFileBackoff
{
public:
    // One more failure of the file at tNow; an earlier retry time than the
    // next check's moves the check forward.
    void OnFileFailed(const XWString& strFileName, int64_t tNow);
    // The file is in: the check need not wait for it.
    void OnFileStored(const XWString& strFileName);
    // 1 while the file waits for its retry time.
    int IsWaiting(const XWString& strFileName, int64_t tNow) const;
    // When the file may be queued again; 0 for a file that has not failed.
    int64_t GetRetryTime(const XWString& strFileName) const;

    // Nothing can have changed for files that wait: no walk before this.
    int IsCheckDue(int64_t tNow) const { return tNow >= m_tNextCheckTime; }
    int64_t GetNextCheckTime() const { return m_tNextCheckTime; }
    // A walk stopped early: it would stop at the same place at once.
    void PostponeCheck(int64_t tNow) { m_tNextCheckTime = tNow + FAILED_RETRY_FIRST_SECONDS; }
    // After a whole walk: the next is due when the first waiting file may
    // be queued again, at once when none waits.
    void ScheduleCheck(int64_t tNow);

private:
    struct XFailedFile
    {
        int32_t nFailCount;
        int64_t tRetryTime;
    };
    // Only looked up and scanned whole: the order of names does not matter.
    std::map<XWString, XFailedFile> m_FailedFileMap;
    int64_t m_tNextCheckTime = 0;
};

#endif
