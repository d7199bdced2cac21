// The background name lookup: numeric addresses at once, names on a worker thread whose answer
// the loop dispatches (or a polled owner finds on the lookup's descriptor), and lookups that
// stall or are given up while the loop goes on with its work.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/LoopDriving.h"
#include "../support/StalledLookup.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/CHostResolver.h"

namespace {

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// Entries of a folder of /proc/self: the process's threads ("task") or open descriptors ("fd").
size_t CountOwn(const char* folder) {
    DIR* dir = opendir((std::string("/proc/self/") + folder).c_str());
    if (!dir) return 0;
    size_t n = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

}  // namespace

TEST(HostResolver, NumericAddressesAreAnsweredAtOnceWithoutALookup) {
    StalledLookup lookup;
    struct Case {
        const char* text;
        CHostResolver::EFamily family;
        const char* address;
    } cases[] = {
        {"127.0.0.1", CHostResolver::ANY_FAMILY, "127.0.0.1"},
        {"192.0.2.7", CHostResolver::IPV4_ONLY, "192.0.2.7"},
        {"::1", CHostResolver::ANY_FAMILY, "::1"},
        {"2001:db8:0:0::1", CHostResolver::ANY_FAMILY, "2001:db8::1"},
    };
    CEventLoop loop;
    int done = 0;
    CHostResolver resolver(loop, [&] { ++done; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolver.Start(c.text, c.family), CHostResolver::DONE);
        std::string address;
        EXPECT_EQ(resolver.Check(&address), CHostResolver::DONE);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(resolver.GetDescriptor(), -1);
    }
    loop.RunOnce(0);
    EXPECT_EQ(done, 0) << "an answer given by Start is not reported again";
    EXPECT_EQ(lookup.Started(), 0u) << "a numeric address went to the lookup";
}

// While the lookup stalls, the loop goes on: every round trip asked of it completes, and the
// lookup is still pending after them. The answer then arrives through the loop.
TEST(HostResolver, StalledLookupLeavesTheLoopFree) {
    StalledLookup lookup;
    lookup.Answer("stalled.test", "192.0.2.9");
    CEventLoop loop;
    int done = 0;
    CHostResolver resolver(loop, [&] { ++done; });
    ASSERT_EQ(resolver.Start("stalled.test"), CHostResolver::PENDING);
    EXPECT_GE(resolver.GetDescriptor(), 0);
    ASSERT_TRUE(lookup.WaitStarted(1));

    LoopPingPong work(loop);
    work.Start(500);
    ASSERT_TRUE(RunUntil(loop, [&] { return work.Done(); }));
    EXPECT_EQ(work.Rounds(), 500);
    EXPECT_EQ(resolver.Check(), CHostResolver::PENDING);
    EXPECT_EQ(done, 0);
    // Nothing polls for the answer: an idle loop only wakes for its own sentinel.
    SIdleCost cost = MeasureIdleLoop(loop, 5);
    EXPECT_EQ(cost.waits, cost.sentinelFires) << "something woke the loop while the lookup stalled";
    EXPECT_EQ(cost.registrationChanges, 0u);

    lookup.Release();
    ASSERT_TRUE(RunUntil(loop, [&] { return done > 0; }));
    EXPECT_EQ(done, 1);
    std::string address;
    EXPECT_EQ(resolver.Check(&address), CHostResolver::DONE);
    EXPECT_EQ(address, "192.0.2.9");
    EXPECT_EQ(resolver.GetDescriptor(), -1);
    EXPECT_TRUE(lookup.NoneRanHere()) << "the lookup ran on the loop's thread";
    EXPECT_EQ(lookup.Names(), std::vector<std::string>{"stalled.test"});
}

// A lookup given up in every way: its late answer is dropped, nothing is reported, and the
// worker ends on its own (AddressSanitizer watches what it touches).
TEST(HostResolver, AbandonedLookupsAreDropped) {
    enum Way { FAIL, CANCEL, DESTROY, RESTART, DESTROY_IN_CALLBACK };
    struct Case {
        const char* name;
        Way way;
        std::vector<std::string> reported;  // "done:<state>:<address or error>"
    } cases[] = {
        {"the lookup fails", FAIL, {"done:FAILED:11001"}},
        {"cancelled", CANCEL, {}},
        {"resolver destroyed", DESTROY, {}},
        {"another lookup started", RESTART, {"done:DONE:192.0.2.2"}},
        {"resolver destroyed in its callback", DESTROY_IN_CALLBACK, {"done:FAILED:11001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledLookup lookup;
        lookup.Answer("first.test", c.way == FAIL || c.way == DESTROY_IN_CALLBACK ? "" : "192.0.2.1");
        lookup.Answer("second.test", "192.0.2.2");
        CEventLoop loop;
        std::vector<std::string> reported;
        std::unique_ptr<CHostResolver> resolver;
        resolver = std::make_unique<CHostResolver>(loop, [&] {
            std::string address;
            CHostResolver::EState state = resolver->Check(&address);
            reported.push_back(std::string("done:") + (state == CHostResolver::DONE
                                                           ? "DONE:" + address
                                                           : "FAILED:" + std::to_string(resolver->GetError())));
            if (c.way == DESTROY_IN_CALLBACK) resolver.reset();
        });
        ASSERT_EQ(resolver->Start("first.test"), CHostResolver::PENDING);
        ASSERT_TRUE(lookup.WaitStarted(1));
        if (c.way == CANCEL) {
            resolver->Cancel();
            EXPECT_EQ(resolver->Check(), CHostResolver::IDLE);
            EXPECT_EQ(resolver->GetDescriptor(), -1);
        }
        if (c.way == DESTROY) resolver.reset();
        if (c.way == RESTART) {
            ASSERT_EQ(resolver->Start("second.test"), CHostResolver::PENDING);
            ASSERT_TRUE(lookup.WaitStarted(2));
        }
        lookup.Release();
        const size_t lookups = c.way == RESTART ? 2 : 1;
        ASSERT_TRUE(RunUntil(loop, [&] { return lookup.Finished() == lookups && lookup.WorkersHolding() == 0; }));
        if (!c.reported.empty()) {
            ASSERT_TRUE(RunUntil(loop, [&] { return reported.size() >= c.reported.size(); }));
        }
        // A late answer would be dispatched by now: the worker wrote it before letting go.
        for (int i = 0; i < 5; ++i) loop.RunOnce(0);
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(resolver == nullptr, c.way == DESTROY || c.way == DESTROY_IN_CALLBACK);
    }
}

// Lookups that never answer (a resolver module that hangs) keep their threads for as long as they
// hang, so there are never more than the bound of them: requests for a name being looked up join
// its lookup, requests for other names fail at once and are answered once a slot is free again,
// and a request given up frees its descriptor at once. When the hung lookups come back, every
// request that joined one gets its answer.
TEST(HostResolver, HungLookupsStayWithinTheBoundAndRequestsForTheSameNameJoin) {
    const size_t kBound = CHostResolver::kMaxLookups;
    auto name = [](size_t i) { return "hung-" + std::to_string(i) + ".test"; };
    auto address = [](size_t i) { return "192.0.2." + std::to_string(i + 1); };
    StalledLookup lookup;
    for (size_t i = 0; i < 2 * kBound; ++i) lookup.Answer(name(i), address(i));
    const size_t threadsBefore = CountOwn("task");
    CEventLoop loop;
    struct Owner {
        size_t name;
        std::unique_ptr<CHostResolver> resolver;
        std::vector<std::string> reported;
    };
    // 300 owners, each asking for one of twice as many names as the bound allows in flight.
    std::vector<Owner> owners(300);
    for (size_t i = 0; i < owners.size(); ++i) {
        Owner& o = owners[i];
        o.name = i % (2 * kBound);
        o.resolver = std::make_unique<CHostResolver>(loop, [&o] {
            std::string got;
            CHostResolver::EState state = o.resolver->Check(&got);
            o.reported.push_back(state == CHostResolver::DONE ? got
                                                              : "error " + std::to_string(o.resolver->GetError()));
        });
        SCOPED_TRACE(name(o.name));
        if (o.name < kBound) {
            EXPECT_EQ(o.resolver->Start(name(o.name)), CHostResolver::PENDING);
        } else {
            EXPECT_EQ(o.resolver->Start(name(o.name)), CHostResolver::FAILED) << "beyond the bound";
            EXPECT_EQ(o.resolver->GetError(), 11002);
            EXPECT_EQ(o.resolver->GetDescriptor(), -1);
        }
    }
    ASSERT_TRUE(lookup.WaitStarted(kBound));
    // One owner that gives up and asks again, 300 times: each request it gave up is freed at once.
    const size_t descriptorsBefore = CountOwn("fd");
    CHostResolver again(loop, [] {});
    for (int i = 0; i < 300; ++i) ASSERT_EQ(again.Start(name(0)), CHostResolver::PENDING);
    EXPECT_LE(CountOwn("fd"), descriptorsBefore + 1);
    EXPECT_EQ(CHostResolver::GetLookupsInFlight(), kBound);
    EXPECT_LE(CountOwn("task"), threadsBefore + kBound);
    EXPECT_EQ(lookup.Started(), kBound) << "a request for a name being looked up started another lookup";
    loop.RunOnce(0);
    for (const Owner& o : owners) EXPECT_TRUE(o.reported.empty()) << name(o.name) << " answered while it hangs";

    // The hung lookups come back: every owner that joined one is answered, with its own name's
    // address, and the slots are free again.
    lookup.Release();
    auto answered = [&] {
        for (const Owner& o : owners)
            if (o.name < kBound && o.reported.empty()) return false;
        return true;
    };
    ASSERT_TRUE(RunUntil(loop, answered));
    for (const Owner& o : owners) {
        if (o.name < kBound) {
            EXPECT_EQ(o.reported, std::vector<std::string>{address(o.name)}) << name(o.name);
        }
    }
    ASSERT_TRUE(RunUntil(loop, [] { return CHostResolver::GetLookupsInFlight() == 0; }));
    // An owner that was turned away tries again, and now its lookup runs.
    Owner& refused = owners[kBound];
    ASSERT_EQ(refused.resolver->Start(name(refused.name)), CHostResolver::PENDING);
    ASSERT_TRUE(RunUntil(loop, [&] { return !refused.reported.empty(); }));
    EXPECT_EQ(refused.reported, std::vector<std::string>{address(refused.name)});
    EXPECT_EQ(lookup.Started(), kBound + 1);
}

// An owner without a loop of ours (the Qt programs) waits on the lookup's descriptor.
TEST(HostResolver, PolledOwnerWaitsOnTheLookupsDescriptor) {
    StalledLookup lookup;
    CHostResolver resolver;
    ASSERT_EQ(resolver.Start("stalled.test", CHostResolver::IPV4_ONLY), CHostResolver::PENDING);
    const int fd = resolver.GetDescriptor();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lookup.WaitStarted(1));
    EXPECT_FALSE(Readable(fd, 0));
    EXPECT_EQ(resolver.Check(), CHostResolver::PENDING);
    lookup.Release();
    ASSERT_TRUE(Readable(fd, static_cast<int>(kTestDeadline.count())));
    std::string address;
    EXPECT_EQ(resolver.Check(&address), CHostResolver::DONE);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(resolver.GetDescriptor(), -1);
}

// The system resolver itself: a name from the hosts file, and one that cannot exist.
TEST(HostResolver, SystemLookupOfKnownAndUnknownNames) {
    CEventLoop loop;
    int done = 0;
    CHostResolver resolver(loop, [&] { ++done; });
    ASSERT_EQ(resolver.Start("localhost", CHostResolver::IPV4_ONLY), CHostResolver::PENDING);
    ASSERT_TRUE(RunUntil(loop, [&] { return done == 1; }));
    std::string address;
    ASSERT_EQ(resolver.Check(&address), CHostResolver::DONE);
    EXPECT_EQ(address.rfind("127.", 0), 0u) << address;

    ASSERT_EQ(resolver.Start("no-such-host.invalid"), CHostResolver::PENDING);
    ASSERT_TRUE(RunUntil(loop, [&] { return done == 2; }));
    EXPECT_EQ(resolver.Check(), CHostResolver::FAILED);
    EXPECT_EQ(resolver.GetError() / 10, 1100) << resolver.GetError();
}
