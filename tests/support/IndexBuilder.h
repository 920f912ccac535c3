// Index files for tests: from a list of (path, stamp, crc) entries, or from
// hand-made records (see IndexWriter.h for XIndexEntry and the
// record helpers XIndexFileRecord, XIndexFolderRecord, XIndexPlainFile).
#ifndef INDEXBUILDER_H
#define INDEXBUILDER_H

#include <string>
#include <vector>

#include "IndexWriter.h"

// The scrambled bytes of an index of the entries: folders from the "/" in
// the paths, siblings in UTF-16 order, blocks in traversal order. A clash
// between entries fails the running test and gives "".
std::string BuildIndexBytes(const std::vector<XIndexEntry>& Entries);

// Writes BuildIndexBytes(Entries) to a file; false (and a failed test) on
// any error.
bool WriteIndexFile(const std::string& strPath, const std::vector<XIndexEntry>& Entries);

// Writes bytes as they are (already scrambled, or deliberately not).
bool WriteBytesFile(const std::string& strPath, const std::string& strBytes);

// Scrambles plain index bytes and writes them.
bool WritePlainIndexFile(const std::string& strPath, const std::string& strPlain);

#endif
