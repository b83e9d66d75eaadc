/*
 * Runs each DnsSdApi backend, AvahiDnsSd and BonjourDnsSd as a typed suite, through browse,
 * resolve, address lookup, cancel and wait against a live daemon. It then checks FakeDnsSd's
 * scripted behaviour on its own. A Listener supplies a real TCP port, Registration announces that
 * port through dns_sd.h under a name from uniqueName, and pumpUntil keeps calling the backend's
 * wait so that its callbacks run. Handlers append to logs or locals captured by reference, so each
 * operation is cancelled before what it writes to goes out of scope. Timing bounds are widened by
 * timingHeadroom.
 */
#include "TimingHeadroom.h"

#include "support/FakeDnsSd.h"

#include "link/AvahiDnsSd.h"
#include "link/BonjourDnsSd.h"
#include "link/OmbrantProtocol.h"

#include <gtest/gtest.h>

#include <dns_sd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tessarin::ombrant;

// The real backends against the DNS-SD daemon that scripts/dnssd-up.sh starts on loopback, and
// the scripted one where it has logic of its own. Every service name is unique to this process.

namespace
{
using Clock = std::chrono::steady_clock;
using Event = DnsSdApi::BrowseEvent;

// Joins the process id and a per-process counter. Names therefore never repeat within a run, and a
// parallel run or an entry a daemon still holds from an earlier run cannot be taken for this
// test's service.
std::string uniqueName(const char* tag)
{
    static int counter = 0;
    return "ombrant-backend-" + std::to_string(::getpid()) + "-" + tag + "-" +
           std::to_string(++counter);
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Tests done before every wait, so a condition that is already met returns true without waiting.
// Otherwise it waits in 50 ms slices, which keeps the overshoot past the deadline to about one
// slice. It returns false only when the deadline passes with done still false; a 5000 ms timeout
// gives roughly a hundred waits.
bool pumpUntil(DnsSdApi& api, const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (Clock::now() >= deadline)
            return false;
        // Backends deliver their callbacks from inside wait, so this call is what lets done
        // change; no extra descriptors are watched.
        api.wait(50, nullptr, 0);
    }
    return true;
}

// "+name@domain", "-name@domain" or "failed": whole event lists compare in one line.
std::string describe(const Event& event)
{
    switch (event.kind)
    {
    case Event::Kind::added:
        return "+" + event.name + "@" + event.domain;
    case Event::Kind::removed:
        return "-" + event.name + "@" + event.domain;
    case Event::Kind::failed:
        // Falls out of the switch, so failed and any kind the switch does not name both read as
        // "failed".
        break;
    }
    return "failed";
}

struct BrowseLog
{
    std::vector<Event> events;

    DnsSdApi::BrowseHandler recorder()
    {
        // The handler keeps a pointer to this log, so the log must stay where it is and outlive
        // every operation it was handed to.
        return [this](const Event& event) { events.push_back(event); };
    }
    bool has(Event::Kind kind, const std::string& name) const
    {
        // Kind and exact name must match together, so a removal of the same name does not count as
        // an addition.
        return std::any_of(events.begin(), events.end(),
                           [&](const Event& e) { return e.kind == kind && e.name == name; });
    }
    std::vector<std::string> described() const
    {
        std::vector<std::string> out;
        for (const auto& event : events)
            out.push_back(describe(event));
        return out;
    }
};

// A TCP listener on every IPv4 address: the daemon may give any of the host's addresses.
class Listener
{
public:
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port, and getsockname
    // reads it back into the same structure, with length serving as both input and output size.
    // Any failing step throws, so a constructed Listener has its port set.
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }

    std::uint16_t port = 0;

private:
    int fd = -1;
};

// Parses address as a numeric host only, so no name is looked up, then tries one blocking TCP
// connect to the first result; the listener's backlog completes the handshake without an accept.
// Returns false if parsing, socket creation or connect fails, and closes the socket and frees the
// list either way.
bool connects(const std::string& address, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    if (fd >= 0)
        ::close(fd);
    ::freeaddrinfo(found);
    return connected;
}

// A service announced through dns_sd.h, as an intercom host announces itself.
class Registration
{
public:
    // Registers name under serviceType on all interfaces, in the default domain, for this host,
    // with the port in network byte order and no TXT record. It then polls the registration's
    // socket in 100 ms steps, for at most 5 s, until the reply callback runs. A refused call, a
    // processing error before the reply, a timeout or an error reply each leave ref null, which
    // registered() reports as false.
    Registration(const std::string& name, std::uint16_t port)
    {
        struct Reply
        {
            bool done = false;
            DNSServiceErrorType error = kDNSServiceErr_NoError;
        } reply;
        // A captureless lambda converts to the plain function pointer the C API takes, so the
        // reply state travels through the context pointer instead.
        const auto callback = [](DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                 const char*, const char*, const char*, void* context)
        {
            auto& r = *static_cast<Reply*>(context);
            r.done = true;
            r.error = error;
        };
        if (DNSServiceRegister(&ref, 0, 0, name.c_str(), serviceType, nullptr, nullptr, htons(port),
                               0, nullptr, callback, &reply) != kDNSServiceErr_NoError)
        {
            ref = nullptr;
            return;
        }
        const auto started = Clock::now();
        while (!reply.done && msSince(started) < 5000)
        {
            pollfd entry{DNSServiceRefSockFD(ref), POLLIN, 0};
            if (::poll(&entry, 1, 100) > 0 &&
                DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
                break;
        }
        // The reply's context is a local: no later reply may reach it.
        if (!reply.done || reply.error != kDNSServiceErr_NoError)
            withdraw();
    }
    ~Registration() { withdraw(); }

    bool registered() const { return ref != nullptr; }
    // Deallocating the reference ends the announcement, which browsers see as a removal. Nulling
    // ref makes a second call, including the destructor's, do nothing.
    void withdraw()
    {
        if (ref != nullptr)
            DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }

private:
    DNSServiceRef ref = nullptr;
};

template <typename Backend> class DnsSdBackend : public ::testing::Test
{
protected:
    Backend api;

    // Starts a resolve, then pumps until an answer arrives or timeoutMs passes, and returns the
    // answer or nothing. The cancel comes before the return because the handler writes to the
    // local answer by reference.
    std::optional<DnsSdApi::ResolveAnswer> resolveOnce(const std::string& name,
                                                       const std::string& domain, int timeoutMs)
    {
        std::optional<DnsSdApi::ResolveAnswer> answer;
        const auto op = api.resolve(name, serviceType, domain,
                                    [&](const DnsSdApi::ResolveAnswer& a) { answer = a; });
        EXPECT_NE(op, 0u) << "no DNS-SD daemon answers (run scripts/dnssd-up.sh)";
        pumpUntil(
            api, [&] { return answer.has_value(); }, timeoutMs);
        api.cancel(op);
        return answer;
    }
};

struct BackendNames
{
    // Labels each typed instantiation in test output; any type other than AvahiDnsSd is labelled
    // Bonjour.
    template <typename Backend> static std::string GetName(int)
    {
        return std::is_same_v<Backend, AvahiDnsSd> ? "Avahi" : "Bonjour";
    }
};

using Backends = ::testing::Types<AvahiDnsSd, BonjourDnsSd>;
// Every TYPED_TEST below runs once per backend, each with a fresh fixture and so a fresh api
// object.
TYPED_TEST_SUITE(DnsSdBackend, Backends, BackendNames);
} // namespace

// The browse starts before the registration, so the addition can only come from the new
// announcement. The test then withdraws the service and expects the matching removal.
TYPED_TEST(DnsSdBackend, BrowseSeesAServiceComeAndGo)
{
    Listener listener;
    const auto name = uniqueName("browse");
    BrowseLog log;
    const auto browse = this->api.browse(serviceType, log.recorder());
    ASSERT_NE(browse, 0u) << "no DNS-SD daemon answers (run scripts/dnssd-up.sh)";

    Registration service(name, listener.port);
    ASSERT_TRUE(service.registered());
    ASSERT_TRUE(pumpUntil(this->api, [&] { return log.has(Event::Kind::added, name); }));
    // The first event with this name is the addition, since nothing has been withdrawn yet, and
    // pumpUntil returning true means the search finds it.
    const auto added = std::find_if(log.events.begin(), log.events.end(),
                                    [&](const Event& e) { return e.name == name; });
    // rfind from position 0 is a prefix test: "local." passes, while an empty or different domain
    // fails.
    EXPECT_EQ(added->domain.rfind("local", 0), 0u) << added->domain;

    service.withdraw();
    ASSERT_TRUE(pumpUntil(this->api, [&] { return log.has(Event::Kind::removed, name); }));
    EXPECT_FALSE(log.has(Event::Kind::failed, ""));
    this->api.cancel(browse);
}

// Resolves the registered name under both domain spellings, then looks up the host target's
// addresses. At least one address must reach the listener, which shows the answer leads back to
// this machine's socket.
TYPED_TEST(DnsSdBackend, ResolveAndLookupLeadToTheRegisteredListener)
{
    Listener listener;
    const auto name = uniqueName("resolve");
    Registration service(name, listener.port);
    ASSERT_TRUE(service.registered());

    std::string hostTarget;
    // A browse reply may carry no domain: the default one is meant.
    for (const std::string domain : {"local.", ""})
    {
        SCOPED_TRACE("domain \"" + domain + "\"");
        const auto answer = this->resolveOnce(name, domain, 5000);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->ok);
        EXPECT_EQ(answer->port, listener.port);
        EXPECT_FALSE(answer->hostTarget.empty());
        // Keeps the target from the last pass, the empty-domain one, for the lookup below.
        hostTarget = answer->hostTarget;
    }

    std::vector<DnsSdApi::AddressAnswer> answers;
    const auto lookup = this->api.lookupAddresses(hostTarget, [&](const DnsSdApi::AddressAnswer& a)
                                                  { answers.push_back(a); });
    ASSERT_NE(lookup, 0u);
    // Stops at the first answer, but a single wait may deliver several, and all of them are
    // checked below.
    ASSERT_TRUE(pumpUntil(this->api, [&] { return !answers.empty(); }));
    this->api.cancel(lookup);
    ASSERT_FALSE(answers.front().address.empty()) << "finished with no address of " << hostTarget;
    // Any rather than all: the listener binds only IPv4, so an IPv6 address of the same host may
    // not connect.
    EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                            [&](const auto& a)
                            { return !a.address.empty() && connects(a.address, listener.port); }));
}

// The expectation holds whether the resolve of an unregistered name times out with no answer or
// ends with ok false. The 7000 ms timeout gives a daemon that gives up after about five seconds
// time to report first.
TYPED_TEST(DnsSdBackend, AMissingServiceNeverResolvesOk)
{
    // Daemons give up on a resolve after about five seconds; some never answer.
    const auto answer = this->resolveOnce(uniqueName("missing"), "local.", 7000);
    // The streamed message is evaluated only when the expectation fails, and it can fail only when
    // answer holds a value.
    EXPECT_FALSE(answer && answer->ok) << answer->hostTarget << ":" << answer->port;
}

// The backend answers literals itself, including an IPv6 one with a scope suffix. Nothing arrives
// during the lookupAddresses call. The next wait returns long before its 10000 ms limit with
// exactly two answers: the literal unchanged, then the finished marker.
TYPED_TEST(DnsSdBackend, ANumericAddressAnswersItselfOnTheNextWait)
{
    for (const std::string literal : {"127.0.0.1", "::1", "fe80::1%1"})
    {
        SCOPED_TRACE(literal);
        std::vector<DnsSdApi::AddressAnswer> answers;
        ASSERT_NE(this->api.lookupAddresses(literal, [&](const DnsSdApi::AddressAnswer& a)
                                            { answers.push_back(a); }),
                  0u);
        EXPECT_TRUE(answers.empty()) << "answered outside wait()";
        const auto started = Clock::now();
        this->api.wait(10000, nullptr, 0);
        // A wait that sat out its full timeout would break this bound, which timingHeadroom scales
        // for slower machines.
        EXPECT_LT(msSince(started), 1000 * timingHeadroom);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].address, literal);
        EXPECT_FALSE(answers[0].finished);
        EXPECT_TRUE(answers[1].finished);
    }
}

// Two lookups are queued before any wait. Cancelling one must drop its pending answers, while the
// other still gets its address and its finished marker, two answers in all.
TYPED_TEST(DnsSdBackend, ACancelledLookupOfANumericAddressHearsNothing)
{
    std::vector<DnsSdApi::AddressAnswer> cancelled, running;
    const auto cancelledOp = this->api.lookupAddresses(
        "192.0.2.1", [&](const DnsSdApi::AddressAnswer& a) { cancelled.push_back(a); });
    const auto runningOp = this->api.lookupAddresses(
        "192.0.2.2", [&](const DnsSdApi::AddressAnswer& a) { running.push_back(a); });
    ASSERT_NE(cancelledOp, 0u);
    // The ids must differ, or the cancel below would also reach the running lookup.
    ASSERT_NE(runningOp, cancelledOp);
    this->api.cancel(cancelledOp);
    this->api.wait(100, nullptr, 0);
    EXPECT_TRUE(cancelled.empty());
    EXPECT_EQ(running.size(), 2u);
}

TYPED_TEST(DnsSdBackend, ACancelledBrowseHearsNothingMore)
{
    Listener listener;
    const auto name = uniqueName("cancel");
    BrowseLog cancelled, running;
    const auto cancelledOp = this->api.browse(serviceType, cancelled.recorder());
    const auto runningOp = this->api.browse(serviceType, running.recorder());
    ASSERT_NE(cancelledOp, 0u);
    ASSERT_NE(runningOp, 0u);
    // This wait lets both browses get going. Whatever the cancelled one heard by then becomes its
    // baseline, and the later 200 ms wait gives any late event for it time to arrive and break the
    // count.
    this->api.wait(100, nullptr, 0);
    this->api.cancel(cancelledOp);
    const auto heardBeforeCancel = cancelled.events.size();
    this->api.cancel(cancelledOp); // twice, and 0: both ignored
    this->api.cancel(0);

    Registration service(name, listener.port);
    ASSERT_TRUE(service.registered());
    ASSERT_TRUE(pumpUntil(this->api, [&] { return running.has(Event::Kind::added, name); }));
    this->api.wait(200, nullptr, 0);
    EXPECT_EQ(cancelled.events.size(), heardBeforeCancel);
    this->api.cancel(runningOp);
}

TYPED_TEST(DnsSdBackend, WaitEndsAtItsTimeoutOrAsSoonAsAnExtraDescriptorIsReady)
{
    // A running browse, so that the daemon's descriptors are polled too; of a type that nothing
    // announces, so that no event ends a wait early.
    BrowseLog log;
    const auto browse = this->api.browse("_ombrantnone._tcp", log.recorder());
    ASSERT_NE(browse, 0u);
    // A pipe gives a descriptor whose readiness the test controls by writing to the other end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    DnsSdApi::ExtraFd extra{fds[0], true};

    auto started = Clock::now();
    this->api.wait(200, &extra, 1);
    const auto waited = msSince(started);
    // With nothing written, wait must sit out its full timeout. The lower bound of 190 allows for
    // clock granularity, and the upper bound allows for scheduling delay.
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 200 + 150 * timingHeadroom);
    // ready stays false when the timeout, not the descriptor, ended the wait.
    EXPECT_FALSE(extra.ready);
    EXPECT_TRUE(log.events.empty());

    // The byte is never read, so the read end stays ready and the second wait should return at
    // once and mark it ready.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    started = Clock::now();
    this->api.wait(10000, &extra, 1);
    EXPECT_LT(msSince(started), 1000 * timingHeadroom);
    EXPECT_TRUE(extra.ready);

    this->api.cancel(browse);
    ::close(fds[0]);
    ::close(fds[1]);
}

// The fake replays only names still announced, in announcement order, so the withdrawn a is not
// heard. A name announced without a domain reports local., while an explicit empty domain stays
// empty, as "+b@" shows.
TEST(FakeDnsSd, ABrowseStartedLaterHearsOfEveryNameStillAnnounced)
{
    FakeDnsSd fake;
    fake.announce("a");
    fake.announce("b", "");
    fake.announce("c");
    fake.withdraw("a");

    BrowseLog first;
    const auto firstOp = fake.browse(serviceType, first.recorder());
    ASSERT_NE(firstOp, 0u);
    fake.wait(0, nullptr, 0);
    EXPECT_EQ(first.described(), (std::vector<std::string>{"+b@", "+c@local."}));

    // A daemon restart: the browse fails and hears nothing after.
    fake.endBrowse();
    // d is announced after the failure, so only a later browse can hear it.
    fake.announce("d");
    fake.wait(0, nullptr, 0);
    EXPECT_EQ(first.described(), (std::vector<std::string>{"+b@", "+c@local.", "failed"}));
    fake.cancel(firstOp);

    // A refused browse returns 0 and is not counted in browseStarts, which is why three browse
    // calls give 2 below.
    fake.failBrowse(true);
    BrowseLog refused;
    EXPECT_EQ(fake.browse(serviceType, refused.recorder()), 0u);
    fake.failBrowse(false);

    BrowseLog second;
    ASSERT_NE(fake.browse(serviceType, second.recorder()), 0u);
    fake.wait(0, nullptr, 0);
    EXPECT_EQ(second.described(), (std::vector<std::string>{"+b@", "+c@local.", "+d@local."}));
    EXPECT_EQ(fake.browseStarts(), 2);
    // Only the second browse is still live: the first was cancelled and the refused one never got
    // an id.
    EXPECT_EQ(fake.liveOperations(), 1);
}

// While silent, the fake queues browse events, resolve answers and even numeric-lookup answers,
// and delivers nothing on wait. Once silence ends, a single wait(0) delivers all of them.
TEST(FakeDnsSd, ASilentDaemonKeepsItsRepliesUntilItSpeaksAgain)
{
    FakeDnsSd fake;
    fake.answerResolve("host", {"host.local.", 4000});
    fake.setSilent(true);

    BrowseLog log;
    std::optional<DnsSdApi::ResolveAnswer> resolved;
    std::vector<std::string> addresses;
    ASSERT_NE(fake.browse(serviceType, log.recorder()), 0u);
    ASSERT_NE(fake.resolve("host", serviceType, "local.",
                           [&](const DnsSdApi::ResolveAnswer& a) { resolved = a; }),
              0u);
    ASSERT_NE(fake.lookupAddresses("192.0.2.7", [&](const DnsSdApi::AddressAnswer& a)
                                   { addresses.push_back(a.finished ? "end" : a.address); }),
              0u);
    fake.announce("host");
    fake.wait(50, nullptr, 0);
    EXPECT_TRUE(log.events.empty());
    EXPECT_FALSE(resolved);
    EXPECT_TRUE(addresses.empty());

    fake.setSilent(false);
    fake.wait(0, nullptr, 0);
    EXPECT_EQ(log.described(), (std::vector<std::string>{"+host@local."}));
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->ok);
    EXPECT_EQ(resolved->hostTarget, "host.local.");
    EXPECT_EQ(resolved->port, 4000);
    EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.7", "end"}));
}

// Answers scripted after the calls reach the operations still running, while a cancelled lookup of
// the same host hears nothing. An empty address list yields only the finished marker, and the
// resolve scripted with false arrives with ok false.
TEST(FakeDnsSd, AnswersScriptedLaterReachCallsStillRunningButNotCancelledOnes)
{
    FakeDnsSd fake;
    std::vector<std::string> heard;
    const auto record = [&](const std::string& tag)
    {
        return [&heard, tag](const DnsSdApi::AddressAnswer& a)
        { heard.push_back(tag + ":" + (a.finished ? "end" : a.address)); };
    };
    std::optional<DnsSdApi::ResolveAnswer> resolved;
    const auto resolveOp =
        fake.resolve("h", serviceType, "", [&](const DnsSdApi::ResolveAnswer& a) { resolved = a; });
    const auto kept = fake.lookupAddresses("h.local.", record("kept"));
    const auto dropped = fake.lookupAddresses("h.local.", record("dropped"));
    const auto empty = fake.lookupAddresses("e.local.", record("empty"));
    fake.wait(0, nullptr, 0);
    EXPECT_FALSE(resolved);
    EXPECT_TRUE(heard.empty());

    fake.cancel(dropped);
    fake.answerResolve("h", {"h.local.", 0, false});
    fake.answerAddresses("h.local.", {"192.0.2.1", "fe80::1%2"});
    fake.answerAddresses("e.local.", {});
    fake.wait(0, nullptr, 0);
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(resolved->ok);
    EXPECT_EQ(heard, (std::vector<std::string>{"kept:192.0.2.1", "kept:fe80::1%2", "kept:end",
                                               "empty:end"}));
    // The resolve was made with an empty domain, and the fake records that domain unchanged.
    EXPECT_EQ(fake.resolveCalls().size(), 1u);
    EXPECT_EQ(fake.resolveCalls()[0].domain, "");

    // Operations that have delivered everything still count as live until cancelled: the resolve,
    // kept and empty.
    EXPECT_EQ(fake.liveOperations(), 3);
    for (const auto op : {resolveOp, kept, empty})
        fake.cancel(op);
    EXPECT_EQ(fake.liveOperations(), 0);
}

// A wait blocked for up to 10 s on another thread must return once announce is called. join orders
// the worker's write of waitedMs before the main thread reads it.
TEST(FakeDnsSd, ScriptingWakesAWorkerWaitingOnAnotherThread)
{
    FakeDnsSd fake;
    BrowseLog log;
    ASSERT_NE(fake.browse(serviceType, log.recorder()), 0u);
    long long waitedMs = 0;
    std::thread worker(
        [&]
        {
            const auto started = Clock::now();
            fake.wait(10000, nullptr, 0);
            waitedMs = msSince(started);
        });
    // Gives the worker time to enter wait, so the announcement most likely lands while it is
    // blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake.announce("late");
    worker.join();
    EXPECT_LT(waitedMs, 5000);
    EXPECT_EQ(log.described(), (std::vector<std::string>{"+late@local."}));
}
