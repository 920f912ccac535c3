// Minimal stand-ins of the units that are still being written, so that the
// library links and its lifecycle runs. Each section goes as soon as its
// unit lands.
#define QZ_THIS_FILE "FileMgr.cpp"

#include "Downloader.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "QZFailLog.h"
#include "Setting.h"

// ---- XFileMgr placeholder (FileMgr.cpp): the worker's steps

void XFileMgr::ProcessRequestList()
{
}

void XFileMgr::ProcessPreloadList()
{
}

void XFileMgr::ProcessIdleDownload()
{
}

void XFileMgr::ProcessDownload()
{
}

void XFileMgr::CheckDownloadComplete()
{
}

void ReportDiskError()
{
}

// ---- XErrorReporter placeholder (ErrorReporter.cpp)

XErrorReporter::XErrorReporter() : m_pHttpClient(nullptr), m_tLastReportTime(0)
{
    m_wszReason[0] = 0;
}

XErrorReporter::~XErrorReporter()
{
}

int XErrorReporter::Setup()
{
    return 1;
}

void XErrorReporter::Process()
{
}
