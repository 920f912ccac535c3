// Keeps errno across work that must not change it for the caller.
#ifndef XOS_ERRNO_H
#define XOS_ERRNO_H

#include <errno.h>

// Takes errno when made and puts it back when it goes, unless the owner
// chose what to leave behind.
class XOsErrnoKeeper
{
public:
    XOsErrnoKeeper() : m_nErrno(errno), m_bRestore(1) {}
    ~XOsErrnoKeeper()
    {
        if (m_bRestore)
            errno = m_nErrno;
    }

    // Leaves nErrno behind instead of the value kept (a failure's cause).
    void Leave(int nErrno)
    {
        m_nErrno = nErrno;
        m_bRestore = 1;
    }
    // Leaves errno as the failed call set it.
    void LeaveCurrent() { m_bRestore = 0; }

private:
    XOsErrnoKeeper(const XOsErrnoKeeper&);
    XOsErrnoKeeper& operator=(const XOsErrnoKeeper&);

    int m_nErrno;
    int m_bRestore;
};

#endif
