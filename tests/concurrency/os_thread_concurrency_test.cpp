// Detached threads of the OS layer: they run on by themselves, and on
// Windows they keep their module loaded until they have ended, so that a
// host may free the library while one still runs.
#include <gtest/gtest.h>

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "XOs.h"
#include "XOsThread.h"

namespace
{

void CountUp(void* pvParam)
{
    ((std::atomic<int>*)pvParam)->fetch_add(1);
}

TEST(OsDetachedThreadTest, RunsItsFunctionOnItsOwn)
{
    static std::atomic<int> s_nRuns(0);
    s_nRuns.store(0);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(XOsThreadStartDetached(CountUp, &s_nRuns), 1);
    for (int i = 0; i < 5000 && s_nRuns.load() < 8; ++i)
        XOsSleep(1);
    EXPECT_EQ(s_nRuns.load(), 8);
    EXPECT_EQ(XOsThreadStartDetached(nullptr, nullptr), 0);
}

#if defined(_WIN32)
TEST(OsDetachedThreadTest, KeepsItsDllLoadedUntilItEnds)
{
    typedef int (*XStart)(HANDLE hRunning, HANDLE hGo);
    HANDLE hRunning = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hRunning && hGo);

    HMODULE hModule = LoadLibraryW(L"os_held_module.dll");
    ASSERT_NE(hModule, nullptr);
    XStart pfnStart = (XStart)(void*)GetProcAddress(hModule, "OsHeldModuleStart");
    ASSERT_NE(pfnStart, nullptr);
    ASSERT_EQ(pfnStart(hRunning, hGo), 1);
    ASSERT_EQ(WaitForSingleObject(hRunning, 5000), WAIT_OBJECT_0);

    // The host lets go; the running thread's hold keeps the code there.
    FreeLibrary(hModule);
    EXPECT_NE(GetModuleHandleW(L"os_held_module.dll"), nullptr);

    // Once the thread has ended, the DLL goes.
    SetEvent(hGo);
    int bUnloaded = 0;
    for (int i = 0; i < 5000 && !bUnloaded; ++i)
    {
        bUnloaded = GetModuleHandleW(L"os_held_module.dll") == nullptr;
        if (!bUnloaded)
            Sleep(1);
    }
    EXPECT_TRUE(bUnloaded);
    CloseHandle(hRunning);
    CloseHandle(hGo);
}
#endif

}  // namespace
