// Captures the platform log for a test: every entry's level and UTF-8 text.
#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <stddef.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QZStandIn.h"

struct XLogEntry
{
    int nLevel;
    std::string strText;  // UTF-8, without time stamp and line end
};

// Installs a sink for its lifetime and puts back the sink that was there
// before (the default when none). Thread-safe.
class XLogCapture
{
public:
    // bCountOnly: keep only a count (for tests that log very many lines).
    explicit XLogCapture(bool bCountOnly = false);
    ~XLogCapture();

    std::vector<XLogEntry> Entries() const;
    size_t Count() const;
    void Clear();
    // Every "QZLOG_FAILED_JUMP(cond) at file:line in func" entry, in order,
    // as {cond, func}.
    std::vector<std::pair<std::string, std::string>> Failures() const;
    // Some entry contains the text.
    bool Contains(const std::string& strText) const;
    // Entries whose text contains strText.
    size_t CountContaining(const std::string& strText) const;

private:
    XLogCapture(const XLogCapture&);
    XLogCapture& operator=(const XLogCapture&);
    static void Sink(void* pvContext, int nLevel, const char* pszUtf8Text);

    bool m_bCountOnly;
    mutable std::mutex m_Lock;
    std::vector<XLogEntry> m_Entries;
    size_t m_uCount;
    QZLogSink m_pfnPreviousSink;
    void* m_pvPreviousContext;
};

// Splits a failure line into {cond, func}; false when the text is not one.
bool ParseFailureLine(const std::string& strText, std::pair<std::string, std::string>* pFailure);

// The one form in which tests compare log lines: "<level> <text>", and a
// failure line without its line number, so that expectations survive edits
// of the source: "3 QZLOG_FAILED_JUMP(cond) at File.cpp in func".
std::vector<std::string> LogLines(const XLogCapture& Capture);
std::string LogLine(int nLevel, const std::string& strText);
std::string FailureLine(const std::string& strCondition, const std::string& strFile, const std::string& strFunction);
// The source file ("FileTree.cpp") of every failure line, in order.
std::vector<std::string> FailureSourceFiles(const XLogCapture& Capture);

#endif
