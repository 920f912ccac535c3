// The one log line of an exception that the library stopped.
#include "ExceptionGuard.h"

#include <exception>

#include "QZPlatform.h"

void LogCaughtException(const char* pszWhere) noexcept
{
    try
    {
        throw;
    }
    catch (const std::exception& rError)
    {
        Log(LOG_ERROR, "[Downloader] exception in %s: %s", pszWhere, rError.what());
    }
    catch (...)
    {
        Log(LOG_ERROR, "[Downloader] exception in %s: unknown", pszWhere);
    }
}
