// The wait of files that failed for good and the time of the next
// completion check.
#include "FailedFileBackoff.h"

void XFailedFileBackoff::OnFileFailed(const XWString& strFileName, int64_t tNow)
{
    int64_t nDelay = FAILED_RETRY_FIRST_SECONDS;
    XFailedFile& rFailed = m_FailedFileMap[strFileName];

    rFailed.nFailCount++;
    for (int32_t i = 1; i < rFailed.nFailCount && nDelay < FAILED_RETRY_MAX_SECONDS; i++)
        nDelay *= 2;
    if (nDelay > FAILED_RETRY_MAX_SECONDS)
        nDelay = FAILED_RETRY_MAX_SECONDS;
    rFailed.tRetryTime = tNow + nDelay;

    if (m_tNextCheckTime < tNow || rFailed.tRetryTime < m_tNextCheckTime)
        m_tNextCheckTime = rFailed.tRetryTime;
}

void XFailedFileBackoff::OnFileStored(const XWString& strFileName)
{
    if (m_FailedFileMap.erase(strFileName))
        m_tNextCheckTime = 0;
}

int XFailedFileBackoff::IsWaiting(const XWString& strFileName, int64_t tNow) const
{
    std::map<XWString, XFailedFile>::const_iterator it;

    // Most walks meet no failed file at all.
    if (m_FailedFileMap.empty())
        return 0;
    it = m_FailedFileMap.find(strFileName);
    return it != m_FailedFileMap.end() && it->second.tRetryTime > tNow;
}

int64_t XFailedFileBackoff::GetRetryTime(const XWString& strFileName) const
{
    std::map<XWString, XFailedFile>::const_iterator it = m_FailedFileMap.find(strFileName);

    return it == m_FailedFileMap.end() ? 0 : it->second.tRetryTime;
}

void XFailedFileBackoff::ScheduleCheck(int64_t tNow)
{
    m_tNextCheckTime = 0;
    for (std::map<XWString, XFailedFile>::const_iterator it = m_FailedFileMap.begin(); it != m_FailedFileMap.end();
         ++it)
    {
        if (it->second.tRetryTime > tNow && (m_tNextCheckTime == 0 || it->second.tRetryTime < m_tNextCheckTime))
            m_tNextCheckTime = it->second.tRetryTime;
    }
}
