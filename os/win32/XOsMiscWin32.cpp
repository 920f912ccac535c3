// Message box and last error of the Windows backend.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include <windows.h>

#include "XOs.h"
#include "XOsWin32Text.h"

// The layer keeps its own value: GetLastError is changed by calls that
// succeed, and by the run-time library, between a failure and its report.
static thread_local unsigned int s_uLastError = 0;

unsigned int XOsGetLastError()
{
    return s_uLastError;
}

void XOsSetLastError(unsigned int uError)
{
    s_uLastError = uError;
    SetLastError(uError);
}

std::string XOsWideToUtf8(const QZWCHAR* pszText)
{
    std::string strOut;
    if (!pszText || !pszText[0])
        return strOut;
    int nLength = WideCharToMultiByte(CP_UTF8, 0, pszText, -1, nullptr, 0, nullptr, nullptr);
    if (nLength <= 1)
        return strOut;
    strOut.resize((size_t)nLength);
    WideCharToMultiByte(CP_UTF8, 0, pszText, -1, &strOut[0], nLength, nullptr, nullptr);
    strOut.resize((size_t)nLength - 1);
    return strOut;
}

// The hook and its context change together, so both sit under one lock.
static std::mutex s_HookLock;
static XOsMessageBoxHook s_pfnHook = nullptr;
static void* s_pvHookContext = nullptr;

void XOsSetMessageBoxHook(XOsMessageBoxHook pfnHook, void* pvContext)
{
    std::lock_guard<std::mutex> Guard(s_HookLock);
    s_pfnHook = pfnHook;
    s_pvHookContext = pvContext;
}

// QZ_MESSAGEBOX=stderr sends message boxes to stderr, for runs without a
// desktop (a second process in a test, a server console).
static int MessageBoxToStderr()
{
    char szValue[16];
    DWORD uLength = GetEnvironmentVariableA("QZ_MESSAGEBOX", szValue, sizeof(szValue));
    return uLength > 0 && uLength < sizeof(szValue) && _stricmp(szValue, "stderr") == 0;
}

void XOsMessageBox(const QZWCHAR* pszText, const QZWCHAR* pszCaption)
{
    XOsMessageBoxHook pfnHook;
    void* pvContext;
    {
        std::lock_guard<std::mutex> Guard(s_HookLock);
        pfnHook = s_pfnHook;
        pvContext = s_pvHookContext;
    }

    // Called outside the lock, so that a hook may install another hook.
    if (pfnHook)
    {
        pfnHook(pvContext, pszText, pszCaption);
        return;
    }

    if (MessageBoxToStderr())
    {
        std::string strCaption = XOsWideToUtf8(pszCaption);
        std::string strText = XOsWideToUtf8(pszText);
        fprintf(stderr, "[%s] %s\n", strCaption.c_str(), strText.c_str());
        fflush(stderr);
        return;
    }

    MessageBoxW(nullptr, pszText, pszCaption, MB_OK);
}
