// A second interface that our cache package offers beside IFilePackage,
// found by QueryInterface: saving in two steps, so that a caller who
// serialises every call (with a lock) need not hold the lock through a long
// save. QueryInterface with QZ_IID_PACKAGE_SAVE gives it (one more
// reference; Release it); a package that does not answer the query is
// saved in one step.
#ifndef QZ_IQZPACKAGESAVE_H
#define QZ_IQZPACKAGESAVE_H

#include "IUnknown.h"

// PrepareSave does the long part of the next SavePackage: it flushes the
// data file and, when that save rewrites the manifest or compacts, writes
// the new files beside the package. It only reads the package's state, so
// FindFile, GetFileLength, ReadFileData, GetFileStamp and EnumFiles may run
// beside it on other threads; nothing that changes the package may. The
// next SavePackage then only finishes (appends to the journal, or renames
// the new manifest into place), provided nothing changed in between;
// otherwise it does the whole save itself. 1 when prepared (a compaction
// that could not be made is left out, and the save goes on without it), 0
// with errno on a package that is not open for writing.
struct IQZPackageSave : public IUnknown
{
    virtual int QZ_STDCALL PrepareSave() = 0;

protected:
    ~IQZPackageSave() {}
};

// {6A1C2B5E-3F0D-4B8E-9C27-51D0E4A7B913}
static const GUID QZ_IID_PACKAGE_SAVE = {0x6A1C2B5E, 0x3F0D, 0x4B8E, {0x9C, 0x27, 0x51, 0xD0, 0xE4, 0xA7, 0xB9, 0x13}};

#endif
