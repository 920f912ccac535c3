// Terminal test, binary streams and the arguments on POSIX.
#include <stdio.h>
#include <unistd.h>

#include "XOs.h"

int XOsIsTerminal(FILE* pFile)
{
    return pFile && isatty(fileno(pFile)) ? 1 : 0;
}

int XOsSetBinaryMode(FILE* pFile)
{
    // Streams never translate line ends here.
    return pFile ? 1 : 0;
}

char** XOsUtf8Arguments(int nArgc, char** ppszArgv, int* pnUtf8Argc)
{
    // The bytes as the file system takes them.
    *pnUtf8Argc = nArgc;
    return ppszArgv;
}
