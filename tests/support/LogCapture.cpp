/*
 * Collects log entries through a sink and turns failure lines into a form that tests can compare.
 * The constructor hooks the sink in, and from then on entries arrive in Sink(), which stores them
 * under m_Lock. The queries take the same lock and return copies, so a test can read while other
 * threads log. ParseFailure() does the splitting for the free functions and for Failures(), and a
 * text that it rejects counts as an ordinary line.
 */
#include "LogCapture.h"

XLogCapture::XLogCapture(bool bCountOnly)
    : m_bCountOnly(bCountOnly), m_uCount(0), m_pfnPreviousSink(NULL), m_pvPreviousContext(NULL)
{
    // Read before the new sink goes in, or the destructor would put back this object's own sink.
    // Nested captures must therefore end in reverse order.
    QZ_GetLogSink(&m_pfnPreviousSink, &m_pvPreviousContext);
    QZ_SetLogSink(&XLogCapture::Sink, this);
}

XLogCapture::~XLogCapture()
{
    // The log calls sinks under its lock, so no entry reaches this object
    // once the call returns.
    QZ_SetLogSink(m_pfnPreviousSink, m_pvPreviousContext);
}

void XLogCapture::Sink(void* pvContext, int nLevel, const char* pszUtf8Text)
{
    XLogCapture* pThis = (XLogCapture*)pvContext;
    std::lock_guard<std::mutex> Guard(pThis->m_Lock);
    // Counted in both modes; with m_bCountOnly set, Count() grows while Entries(), Failures() and
    // Contains() find nothing.
    ++pThis->m_uCount;
    if (!pThis->m_bCountOnly)
        pThis->m_Entries.push_back(XLogEntry{nLevel, pszUtf8Text});
}

std::vector<XLogEntry> XLogCapture::Entries() const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_Entries;
}

size_t XLogCapture::Count() const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    return m_uCount;
}

void XLogCapture::Clear()
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    m_Entries.clear();
    m_uCount = 0;
}

namespace
{
struct XFailureParts
{
    std::string strCondition;
    std::string strFile;
    std::string strFunction;
};

// "QZLOG_FAILED_JUMP(cond) at file:line in func".
bool ParseFailure(const std::string& strText, XFailureParts* pParts)
{
    static const std::string s_strHead = "QZLOG_FAILED_JUMP(";
    if (strText.compare(0, s_strHead.size(), s_strHead) != 0)
        return false;
    // The function name comes last and the file name holds no ") at ", so
    // search from the right: the condition itself may hold anything.
    size_t uIn = strText.rfind(" in ");
    if (uIn == std::string::npos || uIn < s_strHead.size())
        return false;
    size_t uAt = strText.rfind(") at ", uIn);
    if (uAt == std::string::npos || uAt < s_strHead.size())
        return false;
    // 5 is the length of ") at ". In "QZLOG_FAILED_JUMP(p) at A.cpp:12 in F" the head takes 18
    // characters, uAt is 19, uFile 24, uColon 29 and uIn 32, which gives "p", "A.cpp" and "F".
    size_t uFile = uAt + 5;
    size_t uColon = strText.rfind(':', uIn);
    // Without a colon after the file name, the search may run back into a condition such as
    // "a::b"; such a text is rejected.
    if (uColon == std::string::npos || uColon < uFile)
        return false;
    pParts->strCondition = strText.substr(s_strHead.size(), uAt - s_strHead.size());
    pParts->strFile = strText.substr(uFile, uColon - uFile);
    pParts->strFunction = strText.substr(uIn + 4);
    return true;
}
}  // namespace

bool ParseFailureLine(const std::string& strText, std::pair<std::string, std::string>* pFailure)
{
    XFailureParts Parts;
    if (!ParseFailure(strText, &Parts))
        return false;
    pFailure->first = Parts.strCondition;
    pFailure->second = Parts.strFunction;
    return true;
}

std::string LogLine(int nLevel, const std::string& strText)
{
    return std::to_string(nLevel) + " " + strText;
}

std::string FailureLine(const std::string& strCondition, const std::string& strFile, const std::string& strFunction)
{
    return LogLine(LOG_ERROR, "QZLOG_FAILED_JUMP(" + strCondition + ") at " + strFile + " in " + strFunction);
}

std::vector<std::string> LogLines(const XLogCapture& Capture)
{
    std::vector<std::string> Lines;
    for (const XLogEntry& Entry : Capture.Entries())
    {
        XFailureParts Parts;
        // Keeps the entry's own level, whereas FailureLine() puts LOG_ERROR, so a failure logged
        // at another level does not compare equal.
        if (ParseFailure(Entry.strText, &Parts))
            Lines.push_back(LogLine(Entry.nLevel, "QZLOG_FAILED_JUMP(" + Parts.strCondition + ") at " + Parts.strFile +
                                                      " in " + Parts.strFunction));
        else
            Lines.push_back(LogLine(Entry.nLevel, Entry.strText));
    }
    return Lines;
}

std::vector<std::string> FailureSourceFiles(const XLogCapture& Capture)
{
    std::vector<std::string> Files;
    for (const XLogEntry& Entry : Capture.Entries())
    {
        XFailureParts Parts;
        if (ParseFailure(Entry.strText, &Parts))
            Files.push_back(Parts.strFile);
    }
    return Files;
}

std::vector<std::pair<std::string, std::string>> XLogCapture::Failures() const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    std::vector<std::pair<std::string, std::string>> Result;
    for (const XLogEntry& Entry : m_Entries)
    {
        std::pair<std::string, std::string> Failure;
        if (ParseFailureLine(Entry.strText, &Failure))
            Result.push_back(Failure);
    }
    return Result;
}

bool XLogCapture::Contains(const std::string& strText) const
{
    // Takes no lock here, since CountContaining() locks m_Lock and a std::mutex must not be locked
    // twice by one thread.
    return CountContaining(strText) > 0;
}

size_t XLogCapture::CountContaining(const std::string& strText) const
{
    std::lock_guard<std::mutex> Guard(m_Lock);
    size_t uCount = 0;
    // An entry counts once however often it holds the text, and an empty text matches every stored
    // entry.
    for (const XLogEntry& Entry : m_Entries)
        if (Entry.strText.find(strText) != std::string::npos)
            ++uCount;
    return uCount;
}
