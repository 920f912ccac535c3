// What both TLS backends share: the failure texts that the log and the
// reports carry.
#include "XOsTls.h"

const char* XOsTlsFailureText(int nFailure)
{
    switch (nFailure)
    {
    case XOS_TLS_FAILURE_UNTRUSTED:
        return "untrusted root";
    case XOS_TLS_FAILURE_NAME:
        return "wrong name";
    case XOS_TLS_FAILURE_EXPIRED:
        return "expired";
    case XOS_TLS_FAILURE_HANDSHAKE:
        return "handshake failure";
    case XOS_TLS_FAILURE_CUT:
        return "connection cut";
    default:
        return "";
    }
}
