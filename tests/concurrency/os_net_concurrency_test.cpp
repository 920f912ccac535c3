// The OS layer's parts that other threads drive: the wake event signalled
// from another thread, and the resolver whose lookups run on threads of
// their own (hung ones included).
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XOs.h"
#include "XOsResolver.h"

namespace
{

// Drives the wake event and the name resolver from several threads and checks results, call counts
// and generous time bounds. In the resolver tests a hook stands in for the system's lookup: a
// lookup call starts a thread, the thread runs the hook, its answer signals the wake, and a later
// lookup call picks the answer up. Test and lookup threads share a mutex-guarded table of answers
// and a hold flag that freezes lookups at a known point. The hook and the thread count belong to
// no single resolver, so the tests wait for the count to reach zero before they start and before
// they clean up.
typedef std::chrono::steady_clock XSteady;

// Uses the steady clock, not the OS layer's clock that some tests set by hand, so a span is real
// time. The cast truncates: 1.9 ms gives 1.
int64_t MillisecondsSince(XSteady::time_point Start)
{
    return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(XSteady::now() - Start).count();
}

// Places the parts in memory in the order written, which is network byte order on any host; the
// number itself differs by host. Address(10, 1, 2, 3) is the bytes 0A 01 02 03, read as 0x0302010A
// on a little-endian machine. Parts above 255 lose their upper bits.
uint32_t Address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    unsigned char byParts[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d};
    uint32_t uAddress;
    memcpy(&uAddress, byParts, 4);
    return uAddress;
}

// The lookup, with the first address of the answer as IPv4 in network byte
// order (0 for an IPv6 one).
int LookupFirst(XOS_RESOLVER hResolver, const char* pszHost, uint32_t* puAddress)
{
    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    int nCount = 0;
    int nResult = XOsResolverLookup(hResolver, pszHost, Addresses, XOS_RESOLVE_MAX_ADDRESSES, &nCount);
    // The caller's address is written only for a finished lookup; pending and failed leave the old
    // value in place.
    if (nResult == XOS_RESOLVE_DONE)
    {
        // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The test goes
        // on after a failure here, so the count is checked again before the first entry is read.
        EXPECT_GT(nCount, 0) << pszHost;
        *puAddress = 0;
        if (nCount > 0 && Addresses[0].nFamily == XOS_FAMILY_IPV4)
            memcpy(puAddress, Addresses[0].byBytes, 4);
    }
    return nResult;
}

// The whole answer in text, "a b c"; the result's code when not done.
std::string LookupText(XOS_RESOLVER hResolver, const char* pszHost)
{
    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    int nCount = 0;
    int nResult = XOsResolverLookup(hResolver, pszHost, Addresses, XOS_RESOLVE_MAX_ADDRESSES, &nCount);
    // One call, no waiting: a name must have been resolved before, or be a literal. The code as
    // text makes a failed comparison show what came back instead.
    if (nResult != XOS_RESOLVE_DONE)
        return "result " + std::to_string(nResult);
    std::string strText;
    for (int i = 0; i < nCount; ++i)
    {
        char szText[XOS_ADDRESS_TEXT_SIZE];
        XOsAddressToText(&Addresses[i], szText, sizeof(szText));
        strText += (i ? " " : "") + std::string(szText);
    }
    return strText;
}

// Waits (real time, at most 5 s) until the resolver's lookup threads have
// all ended.
int WaitForNoLookupThreads()
{
    for (int i = 0; i < 5000 && XOsResolverThreadCount() != 0; ++i)
        XOsSleep(1);
    // The loop ends on either condition, so the count is read once more to tell success from
    // running out of time.
    return XOsResolverThreadCount() == 0;
}

TEST(OsWakeConcurrencyTest, ASignalFromAnotherThreadEndsALongWait)
{
    XOS_WAKE hWake = XOsWakeCreate();
    ASSERT_NE(hWake, nullptr);
    for (int nRound = 0; nRound < 20; ++nRound)
    {
        // The 2 ms make it likely that the main thread already waits when the signal comes. If the
        // signal is first, the expectations below still have to hold, so the wake must remember
        // it.
        std::thread Signaller([hWake] {
            XOsSleep(2);
            XOsWakeSignal(hWake);
        });
        XSteady::time_point Start = XSteady::now();
        int bWoken = 0;
        // The time limit is 20 s and the bound below 10 s, so a wait that merely ran out cannot
        // pass for one that was woken.
        EXPECT_EQ(XOsWait(hWake, nullptr, 0, 20000, &bWoken), 1);
        EXPECT_EQ(bWoken, 1);
        EXPECT_LT(MillisecondsSince(Start), 10000) << "round " << nRound;
        // Joined in each round, before the wake is destroyed, because the thread uses the handle.
        // A std::thread destroyed while joinable would also end the process.
        Signaller.join();
    }
    XOsWakeDestroy(hWake);
}

TEST(OsWakeConcurrencyTest, NoSignalOfManyThreadsIsLost)
{
    // Each signal comes after its producer's item is counted; every item
    // must be seen by a wait that ended after it, never left behind.
    XOS_WAKE hWake = XOsWakeCreate();
    ASSERT_NE(hWake, nullptr);
    const int nThreads = 4, nItems = 500;
    std::atomic<int> nProduced(0);
    std::vector<std::thread> Producers;
    for (int t = 0; t < nThreads; ++t)
        Producers.emplace_back([&] {
            for (int i = 0; i < nItems; ++i)
            {
                nProduced.fetch_add(1);
                XOsWakeSignal(hWake);
            }
        });
    int nSeen = 0;
    // Ten stalls of a second each bound the loop when signals do get lost; a correct run has none.
    int nStalls = 0;
    while (nSeen < nThreads * nItems && nStalls < 10)
    {
        int bWoken = 0;
        // A lost signal would leave this waiting out the whole second.
        int nRetCode = XOsWait(hWake, nullptr, 0, 1000, &bWoken);
        ASSERT_GE(nRetCode, 0);
        if (nRetCode == 0)
            ++nStalls;
        // Items are counted, not wakes, because several signals may end a single wait. Reading
        // after the wait matters: the item of a signal that ended it was counted before that
        // signal was sent.
        nSeen = nProduced.load();
    }
    // The count can reach 4 * 500 = 2000 while a producer is still inside its last signal, so the
    // producers have to end before the wake is destroyed.
    for (std::thread& Producer : Producers)
        Producer.join();
    EXPECT_EQ(nSeen, nThreads * nItems);
    EXPECT_EQ(nStalls, 0);
    XOsWakeDestroy(hWake);
}

// A test resolver: answers from a table, and holds back the names it is
// told to until released.
class XHookResolver
{
public:
    // Registers its own address as the context, so the object must stay where it is and outlive
    // any lookup thread inside the hook.
    XHookResolver() { XOsResolverSetHook(&XHookResolver::Hook, this); }
    ~XHookResolver()
    {
        // Lets held threads go on but does not wait for them; the fixture's TearDown has done that
        // by the time this runs.
        Release();
        XOsResolverSetHook(nullptr, nullptr);
    }

    // Adds an entry and replaces none; a later one for the same name wins because the hook
    // searches from the back. With bFound 0 the lookup fails, which also hides earlier answers.
    void Answer(const std::string& strHost, uint32_t uAddress, int bFound = 1)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_Answers.push_back({strHost, uAddress, bFound, {}});
    }
    // Several addresses in numeric text, in this order.
    void AnswerAll(const std::string& strHost, const std::vector<std::string>& Addresses)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        // The hook goes by the texts when there are some and ignores the 0. An empty list would be
        // answered as the single address 0.0.0.0.
        m_Answers.push_back({strHost, 0, 1, Addresses});
    }
    // Holds back all names, not a chosen one. Threads past the hook's wait are not affected.
    void HoldBack()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_bHold = 1;
    }
    void Release()
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        m_bHold = 0;
        // Several threads may be held at once, and all of them have to go on.
        m_Released.notify_all();
    }
    // A call counts from its entry into the hook, so a held lookup is included. Right after a
    // lookup returned pending, its thread may not have got that far; the exact counts are
    // therefore read after the answer is in.
    int Calls(const std::string& strHost)
    {
        std::lock_guard<std::mutex> Guard(m_Mutex);
        int nCalls = 0;
        for (const std::string& strCalled : m_Calls)
            nCalls += strCalled == strHost;
        return nCalls;
    }

private:
    struct XAnswer
    {
        std::string strHost;
        uint32_t uAddress;
        int bFound;
        std::vector<std::string> Texts;
    };

    static int Hook(void* pvContext, const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses)
    {
        XHookResolver* pThis = (XHookResolver*)pvContext;
        std::unique_lock<std::mutex> Lock(pThis->m_Mutex);
        pThis->m_Calls.push_back(pszHost);
        // Waiting gives up the mutex, so the test can add answers and read counts meanwhile. The
        // table is searched only after the hold, so an answer added during it is the one returned.
        pThis->m_Released.wait(Lock, [pThis] { return !pThis->m_bHold; });
        // The latest answer for the name counts.
        for (size_t i = pThis->m_Answers.size(); i-- > 0;)
        {
            const XAnswer& Answer = pThis->m_Answers[i];
            if (Answer.strHost != pszHost)
                continue;
            if (!Answer.bFound)
                return 0;
            if (Answer.Texts.empty())
            {
                memset(pAddresses, 0, sizeof(*pAddresses));
                pAddresses->nFamily = XOS_FAMILY_IPV4;
                memcpy(pAddresses->byBytes, &Answer.uAddress, 4);
                return 1;
            }
            int nCount = 0;
            // The bound is tested before the parse, so nothing is written past the array: with
            // room for 2, a third text is not parsed and 2 is returned. A text that does not parse
            // leaves the count alone, and the next one takes its slot.
            for (const std::string& strText : Answer.Texts)
                nCount += nCount < nMaxAddresses && XOsAddressParse(strText.c_str(), &pAddresses[nCount]);
            return nCount;
        }
        // A name without an entry fails just like one entered with bFound 0.
        return 0;
    }

    // Guards the hold flag, the answers and the calls, which test and lookup threads both use.
    std::mutex m_Mutex;
    std::condition_variable m_Released;
    int m_bHold = 0;
    std::vector<XAnswer> m_Answers;
    std::vector<std::string> m_Calls;
};

class OsResolverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The thread count is shared by all resolvers; a leftover thread would upset the exact
        // counts the tests expect.
        ASSERT_TRUE(WaitForNoLookupThreads()) << "lookups left over from an earlier test";
        m_hWake = XOsWakeCreate();
        ASSERT_NE(m_hWake, nullptr);
        m_hResolver = XOsResolverCreate(m_hWake);
        ASSERT_NE(m_hResolver, nullptr);
    }

    void TearDown() override
    {
        // The resolver goes first, while lookups may still be held. Then they are released and
        // waited for, so that no thread is inside m_Hook when the fixture is destroyed.
        XOsResolverDestroy(m_hResolver);
        m_Hook.Release();
        EXPECT_TRUE(WaitForNoLookupThreads());
        XOsWakeDestroy(m_hWake);
        // Undoes the manual clock of the expiry tests, which would otherwise carry over into the
        // next test.
        XOsClockSetReal();
    }

    // Looks the name up in passes, as a worker does, waiting on the wake
    // between them; the result once it is no longer pending (at most 5 s).
    int LookupUntilDone(const char* pszHost, uint32_t* puAddress)
    {
        int nResult = XOS_RESOLVE_PENDING;
        for (int i = 0; i < 500 && nResult == XOS_RESOLVE_PENDING; ++i)
        {
            nResult = LookupFirst(m_hResolver, pszHost, puAddress);
            // Whether the wake or the 10 ms ended the wait makes no difference, as the next pass
            // asks again. 500 passes of 10 ms give the 5 s.
            if (nResult == XOS_RESOLVE_PENDING)
                XOsWait(m_hWake, nullptr, 0, 10, nullptr);
        }
        return nResult;
    }

    XHookResolver m_Hook;
    XOS_WAKE m_hWake = nullptr;
    XOS_RESOLVER m_hResolver = nullptr;
};

TEST_F(OsResolverTest, DottedAddressesAreAnsweredAtOnceWithoutALookup)
{
    uint32_t uAddress = 0;
    EXPECT_EQ(LookupFirst(m_hResolver, "10.1.2.3", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(10, 1, 2, 3));
    EXPECT_EQ(LookupFirst(m_hResolver, "255.255.255.255", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(255, 255, 255, 255));
    EXPECT_EQ(XOsResolverThreadCount(), 0);
    EXPECT_EQ(m_Hook.Calls("10.1.2.3"), 0);

    // Not quite an address: a name for the lookup (which fails here).
    const char* Names[] = {"10.1.2", "10.1.2.3.4", "256.1.2.3", "10.1.2.3 ", "1.2.3.0004", "a.b.c.d"};
    for (const char* pszName : Names)
    {
        // Pending shows that the text was not taken for an address. The failure then comes from
        // the hook, which has no entry for it.
        EXPECT_EQ(LookupFirst(m_hResolver, pszName, &uAddress), XOS_RESOLVE_PENDING) << pszName;
        EXPECT_EQ(LookupUntilDone(pszName, &uAddress), XOS_RESOLVE_FAILED) << pszName;
        EXPECT_EQ(m_Hook.Calls(pszName), 1) << pszName;
    }
    EXPECT_EQ(LookupFirst(m_hResolver, "", &uAddress), XOS_RESOLVE_FAILED);
    EXPECT_EQ(LookupFirst(m_hResolver, nullptr, &uAddress), XOS_RESOLVE_FAILED);
    EXPECT_EQ(LookupFirst(nullptr, "10.1.2.3", &uAddress), XOS_RESOLVE_FAILED);
}

TEST_F(OsResolverTest, IPv6LiteralsAreAnsweredAtOnceWithoutALookup)
{
    const char* Cases[][2] = {
        {"[::1]", "::1"},
        {"::1", "::1"},
        {"[fd00::10]", "fd00::10"},
        {"[FD00:0:0:0:0:0:0:10]", "fd00::10"},
        {"[2001:db8::192.0.2.1]", "2001:db8::c000:201"},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(LookupText(m_hResolver, Case[0]), Case[1]) << Case[0];
    EXPECT_EQ(XOsResolverThreadCount(), 0);
    EXPECT_EQ(m_Hook.Calls("[::1]") + m_Hook.Calls("::1"), 0);
}

TEST_F(OsResolverTest, EveryAddressOfANameIsKeptInTheSystemsOrder)
{
    m_Hook.AnswerAll("dual.example", {"fd00::10", "192.0.2.1", "fd00::11", "192.0.2.2"});
    uint32_t uAddress = 0;
    ASSERT_EQ(LookupUntilDone("dual.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(LookupText(m_hResolver, "dual.example"), "fd00::10 192.0.2.1 fd00::11 192.0.2.2");

    // A caller that takes fewer gets the first ones.
    XOsAddress Addresses[2];
    int nCount = 0;
    ASSERT_EQ(XOsResolverLookup(m_hResolver, "dual.example", Addresses, 2, &nCount), XOS_RESOLVE_DONE);
    // The count is what was written, not the four addresses known.
    EXPECT_EQ(nCount, 2);
    EXPECT_EQ(m_Hook.Calls("dual.example"), 1);
}

TEST_F(OsResolverTest, AnAddressThatFailedGoesToTheBackAndStaysThereAcrossLookups)
{
    m_Hook.AnswerAll("dual.example", {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
    uint32_t uAddress = 0;
    ASSERT_EQ(LookupUntilDone("dual.example", &uAddress), XOS_RESOLVE_DONE);
    XOsAddress Failed;
    ASSERT_EQ(XOsAddressParse("192.0.2.1", &Failed), 1);
    XOsResolverMarkFailed(m_hResolver, "dual.example", &Failed);
    EXPECT_EQ(LookupText(m_hResolver, "dual.example"), "192.0.2.2 192.0.2.3 192.0.2.1");

    // The name looked up anew: the system's order again, but what failed
    // stays behind, the latest failure last.
    XOsAddress Second;
    ASSERT_EQ(XOsAddressParse("192.0.2.2", &Second), 1);
    XOsResolverMarkFailed(m_hResolver, "dual.example", &Second);
    EXPECT_EQ(LookupText(m_hResolver, "dual.example"), "192.0.2.3 192.0.2.1 192.0.2.2");
    XOsResolverForget(m_hResolver, "dual.example");
    ASSERT_EQ(LookupUntilDone("dual.example", &uAddress), XOS_RESOLVE_DONE);
    // The new answer is .1 .2 .3. Only .3 has not failed, so it leads, followed by .1 and .2 in
    // the order of their failures: forgetting drops the answer but not the marks.
    EXPECT_EQ(LookupText(m_hResolver, "dual.example"), "192.0.2.3 192.0.2.1 192.0.2.2");
    EXPECT_EQ(m_Hook.Calls("dual.example"), 2);

    // One that connects again takes its place in the next answer.
    XOsResolverMarkConnected(m_hResolver, "dual.example", &Failed);
    XOsResolverForget(m_hResolver, "dual.example");
    ASSERT_EQ(LookupUntilDone("dual.example", &uAddress), XOS_RESOLVE_DONE);
    // With its mark gone, .1 is back in the system's order ahead of .3; .2 is still marked and
    // stays last.
    EXPECT_EQ(LookupText(m_hResolver, "dual.example"), "192.0.2.1 192.0.2.3 192.0.2.2");

    // Marks of a name never looked up change nothing.
    XOsResolverMarkFailed(m_hResolver, "other.example", &Failed);
    XOsResolverMarkConnected(m_hResolver, "other.example", &Failed);
    EXPECT_EQ(LookupFirst(m_hResolver, "other.example", &uAddress), XOS_RESOLVE_PENDING);
}

TEST_F(OsResolverTest, OneLookupPerNameWakesTheWaiterAndIsKept)
{
    m_Hook.Answer("files.example", Address(192, 0, 2, 7));
    m_Hook.HoldBack();
    uint32_t uAddress = 0;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_PENDING);

    // The answer ends a wait that would otherwise last 20 s.
    int bWoken = 0;
    // A timeout of 0 only polls. It shows that starting the lookup sent no signal, so the wake
    // below must come from the answer.
    EXPECT_EQ(XOsWait(m_hWake, nullptr, 0, 0, &bWoken), 0) << "nothing answered yet";
    m_Hook.Release();
    EXPECT_EQ(XOsWait(m_hWake, nullptr, 0, 20000, &bWoken), 1);
    EXPECT_EQ(bWoken, 1);

    for (int i = 0; i < 5; ++i)
    {
        // Cleared in each round so that the address of the round before cannot pass for a new one.
        uAddress = 0;
        EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_DONE);
        EXPECT_EQ(uAddress, Address(192, 0, 2, 7));
    }
    EXPECT_EQ(m_Hook.Calls("files.example"), 1) << "one resolution for the name, not one per attempt";
}

TEST_F(OsResolverTest, ForgettingAfterAFailedConnectionResolvesAgain)
{
    m_Hook.Answer("files.example", Address(192, 0, 2, 7));
    uint32_t uAddress = 0;
    ASSERT_EQ(LookupUntilDone("files.example", &uAddress), XOS_RESOLVE_DONE);

    // The server moved; the next attempt after a failed connection finds it.
    m_Hook.Answer("files.example", Address(192, 0, 2, 8));
    XOsResolverForget(m_hResolver, "files.example");
    XOsResolverForget(m_hResolver, "unknown.example");
    // A forgotten answer is not served meanwhile, unlike one that is merely due for a refresh.
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_PENDING);
    ASSERT_EQ(LookupUntilDone("files.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(192, 0, 2, 8));
    EXPECT_EQ(m_Hook.Calls("files.example"), 2);

    // Forgotten while a lookup runs: the running one gives the answer.
    m_Hook.HoldBack();
    XOsResolverForget(m_hResolver, "files.example");
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_PENDING);
    XOsResolverForget(m_hResolver, "files.example");
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_PENDING);
    m_Hook.Release();
    ASSERT_EQ(LookupUntilDone("files.example", &uAddress), XOS_RESOLVE_DONE);
    // Two calls before, and one for the lookup held here. Forgetting the name again while it ran
    // started no other.
    EXPECT_EQ(m_Hook.Calls("files.example"), 3);
}

TEST_F(OsResolverTest, AFailureIsKeptBrieflyThenTriedAgain)
{
    // The clock now moves only when told to, so the limits can be tested to the millisecond.
    XOsClockSetManual(1000000);
    uint32_t uAddress = 0;
    ASSERT_EQ(LookupUntilDone("nowhere.example", &uAddress), XOS_RESOLVE_FAILED);
    XOsClockAdvance(XOS_RESOLVE_RETRY_MS - 1);
    EXPECT_EQ(LookupFirst(m_hResolver, "nowhere.example", &uAddress), XOS_RESOLVE_FAILED);
    EXPECT_EQ(m_Hook.Calls("nowhere.example"), 1);

    m_Hook.Answer("nowhere.example", Address(192, 0, 2, 9));
    // The age is now exactly XOS_RESOLVE_RETRY_MS, the first moment at which the name is tried
    // again.
    XOsClockAdvance(1);
    EXPECT_EQ(LookupFirst(m_hResolver, "nowhere.example", &uAddress), XOS_RESOLVE_PENDING);
    ASSERT_EQ(LookupUntilDone("nowhere.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(192, 0, 2, 9));
    EXPECT_EQ(m_Hook.Calls("nowhere.example"), 2);

    // A failure right after a forget is not kept either.
    m_Hook.Answer("nowhere.example", 0, 0);
    XOsResolverForget(m_hResolver, "nowhere.example");
    ASSERT_EQ(LookupUntilDone("nowhere.example", &uAddress), XOS_RESOLVE_FAILED);
    XOsResolverForget(m_hResolver, "nowhere.example");
    // The clock has not moved since the failure, so only the forget can explain the new lookup.
    EXPECT_EQ(LookupFirst(m_hResolver, "nowhere.example", &uAddress), XOS_RESOLVE_PENDING);
}

TEST_F(OsResolverTest, AnOldAnswerServesWhileItIsRefreshed)
{
    XOsClockSetManual(1000000);
    m_Hook.Answer("files.example", Address(192, 0, 2, 1));
    uint32_t uAddress = 0;
    ASSERT_EQ(LookupUntilDone("files.example", &uAddress), XOS_RESOLVE_DONE);
    // The answer is in before its thread has quite ended.
    ASSERT_TRUE(WaitForNoLookupThreads());

    XOsClockAdvance(XOS_RESOLVE_REFRESH_MS - 1);
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(XOsResolverThreadCount(), 0) << "still fresh";

    m_Hook.Answer("files.example", Address(192, 0, 2, 2));
    m_Hook.HoldBack();
    XOsClockAdvance(1);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_DONE);
        EXPECT_EQ(uAddress, Address(192, 0, 2, 1)) << "the old answer while the new lookup runs";
    }
    m_Hook.Release();
    // LookupUntilDone would not do here: it returns at once with the old answer. The end of the
    // thread shows that the refresh is in.
    ASSERT_TRUE(WaitForNoLookupThreads());
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(192, 0, 2, 2));
    EXPECT_EQ(m_Hook.Calls("files.example"), 2);

    // A refresh that fails keeps the answer for another round.
    m_Hook.Answer("files.example", 0, 0);
    XOsClockAdvance(XOS_RESOLVE_REFRESH_MS);
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_DONE);
    ASSERT_TRUE(WaitForNoLookupThreads());
    EXPECT_EQ(LookupFirst(m_hResolver, "files.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(192, 0, 2, 2));
    // The failed refresh starts the interval anew; otherwise the lookup just made would have
    // started another thread.
    EXPECT_EQ(XOsResolverThreadCount(), 0);
    EXPECT_EQ(m_Hook.Calls("files.example"), 3);
}

TEST_F(OsResolverTest, ALateLookupNeverHoldsTheCaller)
{
    m_Hook.Answer("slow.example", Address(192, 0, 2, 3));
    m_Hook.HoldBack();
    std::thread Late([this] {
        XOsSleep(300);
        m_Hook.Release();
    });
    uint32_t uAddress = 0;
    int nPending = 0;
    int64_t nLongestMs = 0;
    int nResult = XOS_RESOLVE_PENDING;
    while (nResult == XOS_RESOLVE_PENDING && nPending < 100000)
    {
        XSteady::time_point Start = XSteady::now();
        nResult = LookupFirst(m_hResolver, "slow.example", &uAddress);
        int64_t nMs = MillisecondsSince(Start);
        nLongestMs = nMs > nLongestMs ? nMs : nLongestMs;
        if (nResult == XOS_RESOLVE_PENDING)
        {
            ++nPending;
            XOsWait(m_hWake, nullptr, 0, 10, nullptr);
        }
    }
    Late.join();
    EXPECT_EQ(nResult, XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(192, 0, 2, 3));
    EXPECT_GT(nPending, 1) << "the passes went on meanwhile";
    // Less than the 300 ms of the hold, so a call that blocked until the release would show. The
    // longest single call counts, not the sum.
    EXPECT_LT(nLongestMs, 250) << "a lookup call waited for the name";
}

TEST_F(OsResolverTest, TearDownWithAHungLookupReturnsAtOnce)
{
    m_Hook.Answer("hung.example", Address(192, 0, 2, 4));
    m_Hook.HoldBack();
    uint32_t uAddress = 0;
    EXPECT_EQ(LookupFirst(m_hResolver, "hung.example", &uAddress), XOS_RESOLVE_PENDING);
    // Read without waiting: a thread has to be counted by the time the lookup call that started it
    // returns.
    EXPECT_EQ(XOsResolverThreadCount(), 1);

    XSteady::time_point Start = XSteady::now();
    XOsResolverDestroy(m_hResolver);
    // Cleared so that TearDown is not handed a destroyed resolver if an ASSERT below ends the
    // test.
    m_hResolver = nullptr;
    // The wake goes with its owner; the hung lookup must not touch it.
    XOsWakeDestroy(m_hWake);
    m_hWake = nullptr;
    EXPECT_LT(MillisecondsSince(Start), 1000);
    EXPECT_EQ(XOsResolverThreadCount(), 1) << "the lookup still hangs";

    // A new run meanwhile asks for itself; the abandoned answer is not its.
    m_hWake = XOsWakeCreate();
    ASSERT_NE(m_hWake, nullptr);
    m_hResolver = XOsResolverCreate(m_hWake);
    ASSERT_NE(m_hResolver, nullptr);
    EXPECT_EQ(LookupFirst(m_hResolver, "hung.example", &uAddress), XOS_RESOLVE_PENDING);
    // The abandoned thread and the new resolver's own; the new one does not join the old lookup.
    EXPECT_EQ(XOsResolverThreadCount(), 2);
    m_Hook.Answer("hung.example", Address(192, 0, 2, 5));

    // Once the name server answers the threads end by themselves.
    m_Hook.Release();
    ASSERT_EQ(LookupUntilDone("hung.example", &uAddress), XOS_RESOLVE_DONE);
    EXPECT_EQ(uAddress, Address(192, 0, 2, 5));
    EXPECT_TRUE(WaitForNoLookupThreads());
    EXPECT_EQ(m_Hook.Calls("hung.example"), 2);
}

TEST_F(OsResolverTest, PendingLookupsAreBounded)
{
    m_Hook.HoldBack();
    uint32_t uAddress = 0;
    std::vector<std::string> Names;
    // Two names more than may run at once. The caller sees pending for those as well; only the
    // thread count tells them apart.
    for (int i = 0; i < XOS_RESOLVE_MAX_PENDING + 2; ++i)
    {
        Names.push_back("host" + std::to_string(i) + ".example");
        m_Hook.Answer(Names.back(), Address(192, 0, 2, 10 + i));
        EXPECT_EQ(LookupFirst(m_hResolver, Names.back().c_str(), &uAddress), XOS_RESOLVE_PENDING);
    }
    EXPECT_EQ(XOsResolverThreadCount(), XOS_RESOLVE_MAX_PENDING);

    // The names over the bound are looked up once others have ended.
    m_Hook.Release();
    for (int i = 0; i < (int)Names.size(); ++i)
    {
        ASSERT_EQ(LookupUntilDone(Names[i].c_str(), &uAddress), XOS_RESOLVE_DONE) << Names[i];
        EXPECT_EQ(uAddress, Address(192, 0, 2, 10 + i));
        // A name that had to wait for a free place is still looked up just once.
        EXPECT_EQ(m_Hook.Calls(Names[i]), 1);
    }
}

// Works without the fixture, so no hook is set and the real lookup runs. It may take 1000 passes
// of 10 ms, twice the fixture's time.
TEST(OsResolverSystemTest, LocalhostResolvesThroughTheSystem)
{
    ASSERT_TRUE(WaitForNoLookupThreads());
    int bNet = XOsNetStartup();
    XOS_WAKE hWake = XOsWakeCreate();
    XOS_RESOLVER hResolver = XOsResolverCreate(hWake);
    ASSERT_NE(hResolver, nullptr);
    uint32_t uAddress = 0;
    int nResult = XOS_RESOLVE_PENDING;
    for (int i = 0; i < 1000 && nResult == XOS_RESOLVE_PENDING; ++i)
    {
        nResult = LookupFirst(hResolver, "localhost", &uAddress);
        if (nResult == XOS_RESOLVE_PENDING)
            XOsWait(hWake, nullptr, 0, 10, nullptr);
    }
    EXPECT_EQ(nResult, XOS_RESOLVE_DONE);
    // Both families are asked for: 127.0.0.1, ::1 or both, loopback alone.
    XOsAddress Addresses[XOS_RESOLVE_MAX_ADDRESSES];
    int nCount = 0;
    ASSERT_EQ(XOsResolverLookup(hResolver, "localhost", Addresses, XOS_RESOLVE_MAX_ADDRESSES, &nCount),
              XOS_RESOLVE_DONE);
    ASSERT_GT(nCount, 0);
    for (int i = 0; i < nCount; ++i)
    {
        static const unsigned char s_byLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (Addresses[i].nFamily == XOS_FAMILY_IPV4)
            EXPECT_EQ(Addresses[i].byBytes[0], 127) << "an IPv4 loopback address";
        else
            EXPECT_EQ(memcmp(Addresses[i].byBytes, s_byLoopback6, 16), 0) << "the IPv6 loopback address";
    }
    XOsResolverDestroy(hResolver);
    // Lookup threads have to be gone before the network is shut down below, as they may still be
    // using it.
    EXPECT_TRUE(WaitForNoLookupThreads());
    XOsWakeDestroy(hWake);
    if (bNet)
        XOsNetCleanup();
}

}  // namespace
