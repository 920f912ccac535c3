// The wait of files that failed for good and the time of the next
// completion check.
#include "FailedFileBackoff.h"

// Counts the failure and sets two separate waits from it, one in seconds for the retry and one in
// milliseconds for misses. A name seen for the first time enters with a count of 0, so the
// increment below makes it 1.
void XFailedFileBackoff::OnFileFailed(const XWString& strFileName, int64_t tNow, int64_t tNowMs)
{
    int64_t nDelay = FAILED_RETRY_FIRST_SECONDS;
    int64_t nMissDelay = 0;
    XFailedFileMap::iterator it = m_FailedFileMap.find(strFileName);

    if (it == m_FailedFileMap.end())
        it = m_FailedFileMap.insert(std::make_pair(strFileName, XFailedFile{0, 0, 0, 0})).first;
    XFailedFile& rFailed = it->second;

    rFailed.nFailCount++;
    // Failure 1 waits 30 s, failure 2 waits 60 s, failure 7 waits 1920 s; failure 8 reaches 3840
    // and is cut to 3600. Stopping at the cap also keeps the doubling from overflowing, however
    // high the count.
    for (int32_t i = 1; i < rFailed.nFailCount && nDelay < FAILED_RETRY_MAX_SECONDS; i++)
        nDelay *= 2;
    if (nDelay > FAILED_RETRY_MAX_SECONDS)
        nDelay = FAILED_RETRY_MAX_SECONDS;
    rFailed.tRetryTime = tNow + nDelay;

    // After the first failure the miss delay stays 0, so the miss time is now. Failure 2 gives
    // 1000 ms, failure 3 gives 2000, and failure 8 reaches 64000, cut to 60000.
    if (rFailed.nFailCount > 1)
    {
        nMissDelay = FAILED_MISS_FIRST_MILLISECONDS;
        for (int32_t i = 2; i < rFailed.nFailCount && nMissDelay < FAILED_MISS_MAX_MILLISECONDS; i++)
            nMissDelay *= 2;
        if (nMissDelay > FAILED_MISS_MAX_MILLISECONDS)
            nMissDelay = FAILED_MISS_MAX_MILLISECONDS;
    }
    // A deferred miss waits from the newest failure on.
    if (rFailed.bMissDeferred)
    {
        // The miss time is part of the key in m_DeferredMisses, so the old pair must leave before
        // the time changes; afterwards it could no longer be found. This also clears the flag,
        // without which DeferMiss would return early.
        UndeferMiss(it);
        rFailed.tMissTime = tNowMs + nMissDelay;
        DeferMiss(strFileName);
    }
    else
    {
        rFailed.tMissTime = tNowMs + nMissDelay;
    }

    // A check time already past, 0 included, is replaced as well; a pending one only ever moves
    // earlier here.
    if (m_tNextCheckTime < tNow || rFailed.tRetryTime < m_tNextCheckTime)
        m_tNextCheckTime = rFailed.tRetryTime;
}

void XFailedFileBackoff::OnFileStored(const XWString& strFileName)
{
    XFailedFileMap::iterator it = m_FailedFileMap.find(strFileName);

    if (it == m_FailedFileMap.end())
        return;
    // Must precede the erase, since it reads the time and name from the map entry.
    UndeferMiss(it);
    m_FailedFileMap.erase(it);
    m_tNextCheckTime = 0;
}

int XFailedFileBackoff::IsWaiting(const XWString& strFileName, int64_t tNow) const
{
    XFailedFileMap::const_iterator it;

    // Most walks meet no failed file at all.
    if (m_FailedFileMap.empty())
        return 0;
    it = m_FailedFileMap.find(strFileName);
    // At the retry second itself the file no longer waits, which matches IsCheckDue turning true
    // at that same second.
    return it != m_FailedFileMap.end() && it->second.tRetryTime > tNow;
}

int64_t XFailedFileBackoff::GetRetryTime(const XWString& strFileName) const
{
    XFailedFileMap::const_iterator it = m_FailedFileMap.find(strFileName);

    return it == m_FailedFileMap.end() ? 0 : it->second.tRetryTime;
}

int64_t XFailedFileBackoff::GetMissTime(const XWString& strFileName) const
{
    XFailedFileMap::const_iterator it;

    if (m_FailedFileMap.empty())
        return 0;
    it = m_FailedFileMap.find(strFileName);
    return it == m_FailedFileMap.end() ? 0 : it->second.tMissTime;
}

void XFailedFileBackoff::DeferMiss(const XWString& strFileName)
{
    XFailedFileMap::iterator it = m_FailedFileMap.find(strFileName);

    if (it == m_FailedFileMap.end() || it->second.bMissDeferred)
        return;
    m_DeferredMisses.insert(std::make_pair(it->second.tMissTime, strFileName));
    it->second.bMissDeferred = 1;
}

int XFailedFileBackoff::TakeDueMiss(int64_t tNowMs, XWString* pstrFileName)
{
    XFailedFileMap::iterator it;

    // The set sorts by time, then name, so if its first entry is not due, none is.
    if (m_DeferredMisses.empty() || m_DeferredMisses.begin()->first > tNowMs)
        return 0;
    *pstrFileName = m_DeferredMisses.begin()->second;
    m_DeferredMisses.erase(m_DeferredMisses.begin());
    // The failure history stays; only the flag is cleared, so that a later miss can be deferred
    // again.
    it = m_FailedFileMap.find(*pstrFileName);
    if (it != m_FailedFileMap.end())
        it->second.bMissDeferred = 0;
    return 1;
}

void XFailedFileBackoff::OnRoundStarted(const XWString& strFileName)
{
    XFailedFileMap::iterator it;

    if (m_DeferredMisses.empty())
        return;
    it = m_FailedFileMap.find(strFileName);
    if (it != m_FailedFileMap.end())
        UndeferMiss(it);
}

void XFailedFileBackoff::UndeferMiss(XFailedFileMap::iterator it)
{
    if (!it->second.bMissDeferred)
        return;
    // Finds the pair by the entry's current miss time, so tMissTime must not change while
    // bMissDeferred is set.
    m_DeferredMisses.erase(std::make_pair(it->second.tMissTime, it->first));
    it->second.bMissDeferred = 0;
}

void XFailedFileBackoff::ScheduleCheck(int64_t tNow)
{
    m_tNextCheckTime = 0;
    for (XFailedFileMap::const_iterator it = m_FailedFileMap.begin(); it != m_FailedFileMap.end(); ++it)
    {
        // Times already reached are skipped: at 100, retry times 90, 130 and 160 give 130.
        if (it->second.tRetryTime > tNow && (m_tNextCheckTime == 0 || it->second.tRetryTime < m_tNextCheckTime))
            m_tNextCheckTime = it->second.tRetryTime;
    }
}
