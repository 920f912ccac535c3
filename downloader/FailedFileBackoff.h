// The files that failed for good (five attempts, or a wrong CRC), how long
// each waits before a lane starts it again, and when the completion check
// walks the index next. The worker's alone.
#ifndef FAILEDFILEBACKOFF_H
#define FAILEDFILEBACKOFF_H

#include <map>
#include <set>
#include <utility>

#include "QZTypes.h"

// Wait of the completion check and the idle lane after the first failure
// of a file; it doubles with each further failure of the same file, up to
// the cap.
#define FAILED_RETRY_FIRST_SECONDS 30
#define FAILED_RETRY_MAX_SECONDS 3600
// The game's misses and preloads wait less: the first after a failure
// starts at once, later ones this long after the last failure, doubling
// up to the cap, so that a mended file reaches a waiting game within a
// minute.
#define FAILED_MISS_FIRST_MILLISECONDS 1000
#define FAILED_MISS_MAX_MILLISECONDS 60000

class XFailedFileBackoff
{
public:
    // One more failure of the file at tNow (seconds) and tNowMs (the same
    // clock in milliseconds); an earlier retry time than the next check's
    // moves the check forward.
    void OnFileFailed(const XWString& strFileName, int64_t tNow, int64_t tNowMs);
    void OnFileFailed(const XWString& strFileName, int64_t tNow) { OnFileFailed(strFileName, tNow, tNow * 1000); }
    // The file is in: its history goes, and the check need not wait for it.
    void OnFileStored(const XWString& strFileName);
    // 1 while the file waits for its retry time (completion check, idle
    // lane and the entries that the check queued).
    int IsWaiting(const XWString& strFileName, int64_t tNow) const;
    // When the file may be queued again; 0 for a file that has not failed.
    int64_t GetRetryTime(const XWString& strFileName) const;
    // Milliseconds from which a miss or preload may start the file again;
    // 0 for a file that has not failed.
    int64_t GetMissTime(const XWString& strFileName) const;
    int HasFailedFiles() const { return !m_FailedFileMap.empty(); }

    // A miss before the file's miss time: kept, and served at that time.
    // Nothing happens for a file that has not failed.
    void DeferMiss(const XWString& strFileName);
    // Takes out the deferred miss that is due first at tNowMs; 0 when none
    // is due.
    int TakeDueMiss(int64_t tNowMs, XWString* pstrFileName);
    // A new round of the file started: a deferred miss has been served.
    void OnRoundStarted(const XWString& strFileName);
    size_t GetDeferredMissCount() const { return m_DeferredMisses.size(); }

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
        int64_t tMissTime;
        int32_t bMissDeferred;
    };
    typedef std::map<XWString, XFailedFile> XFailedFileMap;
    void UndeferMiss(XFailedFileMap::iterator it);

    // Only looked up and scanned whole: the order of names does not matter.
    XFailedFileMap m_FailedFileMap;
    // Deferred misses by their miss time, the earliest first.
    std::set<std::pair<int64_t, XWString> > m_DeferredMisses;
    int64_t m_tNextCheckTime = 0;
};

#endif
