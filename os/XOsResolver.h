// Name resolution that never blocks its caller: every lookup runs on a
// thread of its own, its answer is kept for the run. Meant for a worker that
// polls: ask in every pass until the answer is there.
#ifndef XOSRESOLVER_H
#define XOSRESOLVER_H

#include <stdint.h>

#include "XOs.h"

typedef struct XOsResolver* XOS_RESOLVER;

// hWake (may be null) is signalled whenever a lookup of this resolver ends,
// so that a worker waiting in XOsWait picks the answer up at once; it must
// outlive the resolver. Null when out of memory.
XOS_RESOLVER XOsResolverCreate(XOS_WAKE hWake);
// Returns at once, also while lookups hang: they end by themselves later,
// drop their answers and touch neither the resolver nor its wake event.
void XOsResolverDestroy(XOS_RESOLVER hResolver);

#define XOS_RESOLVE_FAILED (-1)
#define XOS_RESOLVE_PENDING 0
#define XOS_RESOLVE_DONE 1
// Never waits. XOS_RESOLVE_DONE with the addresses of the name (at most
// nMaxAddresses, *pnCount of them; IPv6 and IPv4 in the system's order, an
// address that failed behind the rest) when an answer is known;
// XOS_RESOLVE_PENDING while the name is looked up (the first call starts the
// lookup); XOS_RESOLVE_FAILED when it did not resolve. A numeric address
// (IPv4, or IPv6 with or without brackets) is answered at once. An answer
// older than XOS_RESOLVE_REFRESH_MS is still given while a new lookup runs
// behind it; a failure is given for XOS_RESOLVE_RETRY_MS, then the name is
// tried again. Intervals follow the system's clock (XOsTickCount).
int XOsResolverLookup(XOS_RESOLVER hResolver, const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses,
                      int* pnCount);
// Drops the answer for the host (after a failed connection to it), so that
// the next lookup resolves the name again; the addresses that failed stay
// behind the others in the new answer. A lookup under way goes on and gives
// the new answer.
void XOsResolverForget(XOS_RESOLVER hResolver, const char* pszHost);
// A connection to this address of the host failed: it goes to the back of
// the host's addresses, and stays behind those that have not failed in
// later answers until a connection to it stands (XOsResolverMarkConnected).
void XOsResolverMarkFailed(XOS_RESOLVER hResolver, const char* pszHost, const XOsAddress* pAddress);
void XOsResolverMarkConnected(XOS_RESOLVER hResolver, const char* pszHost, const XOsAddress* pAddress);

#define XOS_RESOLVE_REFRESH_MS (5u * 60u * 1000u)
#define XOS_RESOLVE_RETRY_MS 1000u
// Lookups of one resolver under way at a time; further names wait
// (XOS_RESOLVE_PENDING) until one ends.
#define XOS_RESOLVE_MAX_PENDING 8

// Test hook: replaces the system's lookup (XOsResolveAll) for the lookups
// that start after it is set; runs on the lookup's thread and may take as
// long as it likes, forever included. Returns how many addresses it stored
// (at most nMaxAddresses), 0 for a name that does not resolve. Null
// restores the system's lookup. It stays in the layer: the lookups run on
// the resolver's own threads.
typedef int (*XOsResolveHook)(void* pvContext, const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses);
void XOsResolverSetHook(XOsResolveHook pfnHook, void* pvContext);
// Lookup threads of every resolver that have not ended yet, the abandoned
// ones included. Only tests ask; the threads are the layer's own.
int XOsResolverThreadCount();

#endif
