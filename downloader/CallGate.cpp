// The gate's wait for the calls inside.
#include "CallGate.h"

#include "XOs.h"

// Waits that give up the time slice before the waits of a millisecond.
#define CALL_GATE_YIELDS 64u

void XCallGate::Close()
{
    unsigned int uWaits = 0;

    m_bOpen.store(0, std::memory_order_seq_cst);
    // The calls inside are short (none waits on the network): a few yields
    // usually see them leave. A call that was refused also passes through
    // the count, for a moment. The load acquires what every Leave
    // released: what the calls did is seen by the tear-down that follows.
    while (m_nInside.load(std::memory_order_seq_cst) != 0)
    {
        XOsSleep(uWaits < CALL_GATE_YIELDS ? 0 : 1);
        ++uWaits;
    }
}
