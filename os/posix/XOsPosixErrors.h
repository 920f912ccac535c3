// Windows error numbers that the POSIX backend reports through
// XOsGetLastError, and the translation of errno into them.
#ifndef XOS_POSIX_ERRORS_H
#define XOS_POSIX_ERRORS_H

#define XOS_ERROR_FILE_NOT_FOUND 2u
#define XOS_ERROR_PATH_NOT_FOUND 3u
#define XOS_ERROR_TOO_MANY_OPEN_FILES 4u
#define XOS_ERROR_ACCESS_DENIED 5u
#define XOS_ERROR_INVALID_HANDLE 6u
#define XOS_ERROR_NOT_ENOUGH_MEMORY 8u
#define XOS_ERROR_GEN_FAILURE 31u
#define XOS_ERROR_FILE_EXISTS 80u
#define XOS_ERROR_DISK_FULL 112u
#define XOS_ERROR_FILENAME_EXCED_RANGE 206u

unsigned int XOsWindowsErrorFromErrno(int nErrno);

#endif
