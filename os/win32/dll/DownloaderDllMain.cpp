// Entry point of DownloaderX86.dll. Loading the library constructs nothing;
// the worker thread and the game's threads need no attach or detach
// notifications.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD uReason, LPVOID pvReserved)
{
    if (uReason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(hInstance);
    return TRUE;
}
