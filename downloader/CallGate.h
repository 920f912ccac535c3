// The gate in front of an object that one thread tears down while others
// may still call it: a count of the calls inside and a flag that says
// whether new calls may enter. A call that enters finds the object whole
// until it leaves; Close shuts the gate and returns once every call inside
// has left, so that the object can go. Entering and leaving cost one atomic
// add each on a counter of the gate's own, no lock: callers never wait for
// one another, only Close waits for them.
#ifndef CALLGATE_H
#define CALLGATE_H

#include <stdint.h>

#include <atomic>

// On a cache line of its own, away from counters that other threads write.
class alignas(64) XCallGate
{
public:
    constexpr explicit XCallGate(int bOpen = 0) : m_nInside(0), m_bOpen(bOpen ? 1 : 0) {}

    // 1: the caller is inside, and what the gate guards stays whole until
    // its Leave. 0: the gate is closed; nothing to leave.
    int Enter()
    {
        // The count first, then the flag (Close does the reverse): a call
        // that finds the gate open is counted before Close looks.
        m_nInside.fetch_add(1, std::memory_order_seq_cst);
        if (m_bOpen.load(std::memory_order_seq_cst))
            return 1;
        Leave();
        return 0;
    }
    void Leave() { m_nInside.fetch_sub(1, std::memory_order_release); }

    // Lets calls in; what the gate guards must be wholly set up before.
    void Open() { m_bOpen.store(1, std::memory_order_seq_cst); }
    // New calls answer as closed from here on; returns once the calls
    // inside have left. Never on a thread that is inside itself.
    void Close();
    int IsOpen() const { return m_bOpen.load(std::memory_order_seq_cst); }

private:
    std::atomic<int32_t> m_nInside;
    std::atomic<int32_t> m_bOpen;

    XCallGate(const XCallGate&);
    XCallGate& operator=(const XCallGate&);
};

// One call inside a gate for the lifetime of the object, when it was open.
class XGateCall
{
public:
    explicit XGateCall(XCallGate& rGate) : m_rGate(rGate), m_bInside(rGate.Enter()) {}
    ~XGateCall()
    {
        if (m_bInside)
            m_rGate.Leave();
    }
    int IsInside() const { return m_bInside; }

private:
    XCallGate& m_rGate;
    const int m_bInside;

    XGateCall(const XGateCall&);
    XGateCall& operator=(const XGateCall&);
};

#endif
