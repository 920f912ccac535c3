// File primitives of the OS layer for stores that must survive a crash:
// positioned reads and writes, flushes to the disk, atomic replacement,
// advisory locks. Paths are wide (UTF-16). Every function returns 1 on
// success and 0 on failure with errno set (ENOSPC for a full disk), unless it
// says otherwise.
#ifndef XOS_FILE_H
#define XOS_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "QZTypes.h"

typedef intptr_t XOS_FILE;
#define XOS_INVALID_FILE ((XOS_FILE)-1)

// Open flags, combined with |.
#define XOS_FILE_READ 0x01
#define XOS_FILE_WRITE 0x02      // read and write
#define XOS_FILE_CREATE 0x04     // create when missing
#define XOS_FILE_TRUNCATE 0x08   // empty it on open
#define XOS_FILE_EXCLUSIVE 0x10  // with CREATE: fails with EEXIST when it exists
// Readers and writers of other processes keep going while the file is open,
// also across a rename over it or its removal.

// XOS_INVALID_FILE on failure.
XOS_FILE XOsFileOpen(const QZWCHAR* pszPath, unsigned int uFlags);
// Closes; a failure to close is reported but the handle is gone either way.
int XOsFileClose(XOS_FILE hFile);

// Reads up to uSize bytes at uOffset, repeating short reads; *puRead is less
// than uSize only at the end of the file.
int XOsFileReadAt(XOS_FILE hFile, void* pvBuffer, size_t uSize, uint64_t uOffset, size_t* puRead);

// One piece of a gathered write.
struct XOsFileChunk
{
    const void* pvData;
    size_t uSize;
};
// Writes every chunk, one after the other, starting at uOffset; all of it or
// failure (what was written before the failure stays).
int XOsFileWriteAt(XOS_FILE hFile, const XOsFileChunk* pChunks, int nChunkCount, uint64_t uOffset);

// Flushes the file's data, and what is needed to read it back (its size), to
// the disk.
int XOsFileSync(XOS_FILE hFile);
int XOsFileTruncate(XOS_FILE hFile, uint64_t uSize);
// Gives back the space of bytes no longer wanted, keeping the file's size:
// they read as zeros afterwards, and their writes not yet on the disk are
// dropped instead of flushed by the next XOsFileSync. Fails with EOPNOTSUPP
// where the file system cannot; the bytes then stay as they are.
int XOsFileDiscard(XOS_FILE hFile, uint64_t uOffset, uint64_t uSize);
int XOsFileGetSize(XOS_FILE hFile, uint64_t* puSize);

// Takes an exclusive advisory lock without waiting; fails with EBUSY while
// another handle holds it, in this process or another. Closing the handle
// (or the end of the process) releases it.
int XOsFileTryLock(XOS_FILE hFile);
// Locks of their own beside it, numbered from 0 (a few), each shared by
// any number of handles or held by one alone: fails with EBUSY, without
// waiting, while another handle holds it in the other way (also one of
// this process). Closing the handle releases them.
int XOsFileTryLockSlot(XOS_FILE hFile, unsigned int uSlot, int bShared);
int XOsFileUnlockSlot(XOS_FILE hFile, unsigned int uSlot);

// Renames pszFrom to pszTo, replacing pszTo at once: whoever opens pszTo
// finds either the old file or the new one, never neither.
int XOsFileReplace(const QZWCHAR* pszFrom, const QZWCHAR* pszTo);
// Flushes the folder that holds pszPath, so that creations, renames and
// removals in it are on the disk.
int XOsFileSyncFolderOf(const QZWCHAR* pszPath);
// Removes a file; fails with ENOENT when there is none.
int XOsFileRemove(const QZWCHAR* pszPath);

// Calls pfnName with the name (no folder part) of every entry of the folder
// that holds pszPath, "." and ".." left out, in no particular order.
typedef void (*XOsFolderEntryCallback)(const QZWCHAR* pszName, void* pvContext);
int XOsFileListFolderOf(const QZWCHAR* pszPath, XOsFolderEntryCallback pfnName, void* pvContext);
// The bytes that a writer without special rights may still put on the disk
// that holds pszPath's folder.
int XOsFileGetFreeSpace(const QZWCHAR* pszPath, uint64_t* puBytes);

#endif
