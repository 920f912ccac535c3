// Nothing thrown inside the library reaches the game: every export and
// every step of the worker ends an exception here, with one log line and
// the call's failure result.
#ifndef EXCEPTIONGUARD_H
#define EXCEPTIONGUARD_H

// Only inside a catch handler: logs the exception being handled as
// "[Downloader] exception in <where>: <what>".
void LogCaughtException(const char* pszWhere) noexcept;

// Runs one step of the worker; an exception ends the step, not the worker.
template <typename TStep>
void RunGuardedStep(const char* pszWhere, TStep&& Step) noexcept
{
    try
    {
        Step();
    }
    catch (...)
    {
        LogCaughtException(pszWhere);
    }
}

#endif
