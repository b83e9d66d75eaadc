/*
 * Exercises TcpConnector and TcpConnection against real loopback sockets, with the connector's
 * system calls routed through WatchedSocketApi, which counts sockets, records each dialled address
 * and when, tracks which descriptors remain open, and can hold back or fail a connect by address.
 * Helper sockets sharing one port play the parts an address can take: a listener that accepts, a
 * bound socket that refuses, a full-queued listener that never answers, or an address the watched
 * API fails itself. Each connector test first builds those sockets, retrying through onOnePort
 * until one port fits them all, then calls connect and checks the outcome, the reported address,
 * dial order and timing, and that only the returned descriptor is left open. The TcpConnection
 * tests pair a connector-made client with the listener's accepted end to check receive statuses,
 * send failures and descriptor ownership across moves.
 */
#include "link/TcpConnector.h"
#include "link/SocketApi.h"
#include "link/TcpConnection.h"

#include "TimingHeadroom.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::SocketApi;
using tessarin::ombrant::TcpConnection;
using tessarin::ombrant::TcpConnector;
using Outcome = TcpConnector::Outcome;
using Status = TcpConnection::Received::Status;

namespace
{
using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so the timing checks are unaffected by changes to
// the system clock.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Loopback addresses only; a scope suffix is dropped, as binding has no use for it here.
sockaddr_storage addressOf(const std::string& text, std::uint16_t port, socklen_t& length)
{
    // Zero-filled so that fields not set below, such as the IPv6 flow info and scope id, stay 0.
    sockaddr_storage storage{};
    // With no '%' the whole text is kept; for "::1%lo" the host becomes "::1".
    const std::string host = text.substr(0, text.find('%'));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Both views alias the same storage; the family written afterwards decides which one the
    // caller reads.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    else
    {
        // Text that is neither form records a test failure here, yet still comes back marked as
        // IPv6 with the port set, so the caller goes on.
        EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

// Probes by binding a fresh IPv6 socket to ::1 on a kernel-picked port; a machine without IPv6
// fails at socket() or bind(), and the probe socket is closed either way.
bool hasIpv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    socklen_t length = 0;
    const auto address = addressOf("::1", 0, length);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return bound;
}

// A socket bound to a loopback address. Bound but not listening, it refuses every connection
// to its port, which keeps the port from being taken by anyone else for the test's duration.
struct BoundSocket
{
    int fd = -1;
    std::uint16_t port = 0;
    // A port picked by the kernel is always expected to bind; a given one may be in use.
    bool bound = false;

    // A negative backlog leaves the socket bound only, which makes it refuse connections; zero or
    // more also makes it listen with that backlog.
    BoundSocket(const std::string& address, std::uint16_t wantedPort, int backlog = -1)
    {
        socklen_t length = 0;
        auto storage = addressOf(address, wantedPort, length);
        fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
        const int on = 1;
        // IPV6_V6ONLY keeps an IPv6 socket from also claiming the IPv4 side of its port, so IPv4
        // sockets can share the same port number alongside it.
        if (storage.ss_family == AF_INET6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        auto* raw = reinterpret_cast<sockaddr*>(&storage);
        // Listening is attempted only after a successful bind, and a failed listen counts as not
        // bound.
        bound = ::bind(fd, raw, length) == 0 && (backlog < 0 || ::listen(fd, backlog) == 0);
        // Only a kernel-picked port must succeed; a wanted port that is busy is left for onOnePort
        // to retry on another.
        if (wantedPort == 0)
        {
            EXPECT_TRUE(bound) << address << " " << std::strerror(errno);
        }
        ::getsockname(fd, raw, &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    // Virtual so that destroying a BlackholeListener through a unique_ptr<BoundSocket> also runs
    // its own destructor and closes the filler.
    virtual ~BoundSocket() { ::close(fd); }

    // The next queued connection, or -1 after two seconds.
    int accept() const
    {
        // The poll bounds the wait, so a connection that never arrives fails the test instead of
        // hanging it.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 2000) != 1)
            return -1;
        return ::accept(fd, nullptr, nullptr);
    }

    // A copy would close the same descriptor a second time.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
};

struct Listener : BoundSocket
{
    explicit Listener(const std::string& address, std::uint16_t wantedPort = 0)
        : BoundSocket(address, wantedPort, 16)
    {
    }
};

// A listener whose accept queue is full, so that the kernel drops every further SYN and a
// connect hangs in its handshake.
struct BlackholeListener : BoundSocket
{
    // The single connection that fills the backlog-0 queue; it is never accepted and stays open
    // for the listener's lifetime, so the queue stays full.
    int filler = -1;

    explicit BlackholeListener(const std::string& address, std::uint16_t wantedPort = 0)
        : BoundSocket(address, wantedPort, 0)
    {
        if (!bound)
            return;
        socklen_t length = 0;
        // Dials the listener's own address and port; this blocking connect is expected to
        // complete, taking the one queued slot.
        const auto target = addressOf(address, port, length);
        filler = ::socket(target.ss_family, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&target), length), 0);
    }
    // Runs before ~BoundSocket, so the filler is closed before the listening socket.
    ~BlackholeListener() { ::close(filler); }
};

// Only the address is formatted, with no port or scope; this text is the key for the dial list and
// for the hold and fail maps.
std::string textOf(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof(text));
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof(text));
    return text;
}

// The system's calls, watched: what was opened and is still open, which addresses were dialled
// and when, how long each wait was; optionally a handshake held back or a connect failed on
// purpose, by address.
class WatchedSocketApi : public SocketApi
{
public:
    // One connect() call as the connector made it, whether or not it then failed.
    struct Dial
    {
        std::string address;
        double atMs; // since the watch was made
    };

    // Successful socket() calls only; a test expecting N means N attempts actually opened a
    // descriptor.
    int sockets = 0;
    // Polls that returned 0, counting waits ended by a hold's release as well as by the caller's
    // timeout.
    int expiredWaits = 0;
    // The largest timeout the connector passed in, before any shortening for holds.
    int longestWaitMs = 0;
    // Descriptors opened through this API and not yet closed through it; tests expect it to hold
    // only the returned fd, or nothing.
    std::set<int> open;
    std::vector<Dial> dials;

    // A socket connecting to one of these is reported not yet writable until this long after
    // its connect().
    std::map<std::string, int> holdHandshakeMs;
    // A connect() to one of these fails at once with this errno; nothing goes on the wire.
    std::map<std::string, int> failConnect;

    int socket(int domain, int type, int protocol) override
    {
        const int fd = SocketApi::socket(domain, type, protocol);
        if (fd >= 0)
        {
            ++sockets;
            open.insert(fd);
        }
        return fd;
    }

    int connect(int fd, const sockaddr* address, socklen_t length) override
    {
        // The dial is recorded before any forced failure, so addresses failed here still appear in
        // dials with their time.
        const auto text = textOf(address);
        dials.push_back({text, msSince(created)});
        // A hold starts at the moment of connect(), so a 300 ms hold hides the socket until 300 ms
        // after this call.
        if (const auto hold = holdHandshakeMs.find(text); hold != holdHandshakeMs.end())
            heldUntil[fd] = Clock::now() + std::chrono::milliseconds(hold->second);
        if (const auto fail = failConnect.find(text); fail != failConnect.end())
        {
            errno = fail->second;
            return -1;
        }
        return SocketApi::connect(fd, address, length);
    }

    // Hides held sockets from the real poll and shortens the wait to the earliest release, then
    // restores the caller's array.
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override
    {
        longestWaitMs = std::max(longestWaitMs, timeoutMs);
        // A held socket is left out of the wait, which ends no later than its release.
        const auto now = Clock::now();
        int waitMs = timeoutMs;
        std::vector<int> hidden(count, -1);
        for (nfds_t i = 0; i < count; ++i)
        {
            const auto held = heldUntil.find(fds[i].fd);
            // An expired hold is passed through, so the socket's real state shows from then on.
            if (held == heldUntil.end() || held->second <= now)
                continue;
            hidden[i] = fds[i].fd;
            // A negative descriptor makes poll skip the entry and leave its revents at 0, so a
            // completed handshake stays unseen while held.
            fds[i].fd = -1;
            // Rounded up so that a release 0.3 ms away gives a 1 ms wait rather than a 0 ms busy
            // return; with a 250 ms timeout and 300 ms still held, the wait stays 250.
            waitMs = std::min<int>(
                waitMs, std::chrono::ceil<std::chrono::milliseconds>(held->second - now).count());
        }
        const int ready = SocketApi::poll(fds, count, waitMs);
        // Restored so the caller finds its own descriptors alongside the revents the real poll
        // set.
        for (nfds_t i = 0; i < count; ++i)
            if (hidden[i] >= 0)
                fds[i].fd = hidden[i];
        if (ready == 0)
            ++expiredWaits;
        return ready;
    }

    int close(int fd) override
    {
        // Dropping the hold as well keeps a later socket that reuses this descriptor number from
        // inheriting it.
        open.erase(fd);
        heldUntil.erase(fd);
        return SocketApi::close(fd);
    }

private:
    // The zero point for every Dial::atMs.
    const Clock::time_point created = Clock::now();
    std::map<int, Clock::time_point> heldUntil;
};

// Starts at -1, so a failed getsockopt is visible in the returned value as well as in the recorded
// failure.
int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << std::strerror(errno);
    return value;
}

// Two seconds at most, so a missing event fails the test rather than stalling it.
bool waitReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 2000) == 1;
}

// A client connection made by the connector, and the listener's end of it.
struct LinkPair
{
    // Declared first so it exists before the constructor dials it and outlives the client.
    Listener listener{"127.0.0.1"};
    TcpConnection client;
    int peer = -1;

    // Dials with a default connector and real system calls, then takes the listener's end from its
    // queue.
    LinkPair()
    {
        const auto result = TcpConnector().connect({"127.0.0.1"}, listener.port);
        EXPECT_EQ(result.outcome, Outcome::connected);
        client = TcpConnection(result.fd);
        peer = listener.accept();
        EXPECT_GE(peer, 0);
    }
    // Only the peer is closed here; the client's descriptor belongs to the TcpConnection member.
    ~LinkPair() { closePeer(); }

    // With reset set, SO_LINGER with a zero timeout makes close() send a reset instead of an
    // orderly FIN.
    void closePeer(bool reset = false)
    {
        if (peer < 0)
            return;
        if (reset)
        {
            const linger abort{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        }
        ::close(peer);
        // Marked closed so the destructor does not close the descriptor number again.
        peer = -1;
    }
};

// Runs setUp until every socket it binds could have the port the kernel picked for its first:
// another process may hold that port on one of the other loopback addresses.
bool onOnePort(const std::function<bool()>& setUp)
{
    // Each attempt rebuilds every socket on a fresh kernel-picked port; after 50 failures the
    // calling test fails.
    for (int attempt = 0; attempt < 50; ++attempt)
        if (setUp())
            return true;
    return false;
}

bool isClosed(int fd)
{
    // F_GETFD fails with EBADF only when the number is no longer an open descriptor in this
    // process.
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}
} // namespace

//==============================================================================
// TcpConnector

TEST(TcpConnector, SlowHandshakeSucceedsOnTheFirstAttempt)
{
    Listener listener("127.0.0.1");
    WatchedSocketApi api;
    api.holdHandshakeMs["127.0.0.1"] = 300;

    const auto started = Clock::now();
    const auto result = TcpConnector(api).connect({"127.0.0.1"}, listener.port);
    const double elapsed = msSince(started);

    ASSERT_EQ(result.outcome, Outcome::connected);
    EXPECT_EQ(api.sockets, 1);
    EXPECT_EQ(api.dials.size(), 1u);
    EXPECT_GE(elapsed, 300.0);
    // The hold must outlast more than one sliced wait, showing the connector polls repeatedly
    // rather than once for its whole budget.
    EXPECT_GE(api.expiredWaits, 2) << "the hold should span several slices";
    // No single wait may exceed the connector's slice.
    EXPECT_LE(api.longestWaitMs, TcpConnector::sliceMs);
    // The one socket opened is the one returned; nothing else is left open.
    EXPECT_EQ(api.open, std::set<int>{result.fd});
    const int peer = listener.accept();
    EXPECT_GE(peer, 0);
    ::close(peer);
    ::close(result.fd);
}

TEST(TcpConnector, RefusedOrUnparseableAddressesAreLeftAtOnce)
{
    // Used to build "::1%<index>", the loopback interface given by number rather than by name.
    const std::string loopbackIndex = std::to_string(::if_nametoindex("lo"));
    struct Case
    {
        const char* what;
        std::vector<std::string> skipped;
        bool refusing; // the skipped addresses are real and refuse; otherwise they do not parse
        std::string listening;
        bool ipv6;
    };
    // The unparseable texts include an IPv4 address with a scope, an IPv6 one with an empty or
    // unknown scope, and a 10-character string with a NUL byte inside.
    const std::vector<Case> cases{
        {"IPv4 refused, then IPv4", {"127.0.0.2"}, true, "127.0.0.1", false},
        {"IPv6 refused, then IPv4", {"::1"}, true, "127.0.0.1", true},
        {"IPv4 refused, then IPv6", {"127.0.0.1"}, true, "::1", true},
        {"IPv4 refused, then IPv6 with an interface index",
         {"127.0.0.2"},
         true,
         "::1%" + loopbackIndex,
         true},
        {"IPv4 refused, then IPv6 with an interface name", {"127.0.0.2"}, true, "::1%lo", true},
        {"unparseable texts, then IPv4",
         {"", "localhost", "127.0.0.1%1", "1.2.3.4.5", "::1%", "::1%no-such-if0",
          std::string("127.0.0.1\0", 10)},
         false,
         "127.0.0.1",
         false},
    };
    const bool ipv6 = hasIpv6Loopback();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.ipv6 && !ipv6)
        {
            std::printf("Skipping '%s': this machine has no IPv6 loopback\n", c.what);
            continue;
        }
        std::unique_ptr<Listener> listener;
        std::vector<std::unique_ptr<BoundSocket>> refusing;
        // The listener takes a kernel-picked port first; each skipped address that should refuse
        // then binds a non-listening socket on that same port.
        ASSERT_TRUE(onOnePort(
            [&]
            {
                listener = std::make_unique<Listener>(c.listening);
                refusing.clear();
                // For unparseable addresses nothing is bound; the loop runs over an empty list.
                for (const auto& address : c.refusing ? c.skipped : std::vector<std::string>{})
                {
                    refusing.push_back(std::make_unique<BoundSocket>(address, listener->port));
                    if (!refusing.back()->bound)
                        return false;
                }
                return true;
            }));
        auto addresses = c.skipped;
        addresses.push_back(c.listening);
        WatchedSocketApi api;

        const auto started = Clock::now();
        const auto result = TcpConnector(api).connect(addresses, listener->port);
        const double elapsed = msSince(started);

        ASSERT_EQ(result.outcome, Outcome::connected);
        EXPECT_EQ(result.address, c.listening);
        // Refusing addresses each open one socket and the listener one more; unparseable texts are
        // expected to open none.
        EXPECT_EQ(api.sockets, static_cast<int>(refusing.size()) + 1);
        EXPECT_EQ(api.expiredWaits, 0) << "no address should have been waited on";
        // Short of the 3 s a handshake waited out would take.
        EXPECT_LT(elapsed,
                  std::min(1000.0 * timingHeadroom, TcpConnector::defaultTimeoutMs - 500.0));
        // Every socket from refused attempts must already be closed.
        EXPECT_EQ(api.open, std::set<int>{result.fd});
        const int peer = listener->accept();
        EXPECT_GE(peer, 0);
        ::close(peer);
        ::close(result.fd);
    }
}

TEST(TcpConnector, ReportsTheFailureThatEndedLastWhenEveryAddressFails)
{
    // One port for every address: 127.0.0.1 refuses, 127.0.0.3 is unreachable by the seam's
    // doing, and 127.0.0.4 never answers.
    std::unique_ptr<BlackholeListener> blackhole;
    std::unique_ptr<BoundSocket> refusing;
    ASSERT_TRUE(onOnePort(
        [&]
        {
            blackhole = std::make_unique<BlackholeListener>("127.0.0.4");
            refusing = std::make_unique<BoundSocket>("127.0.0.1", blackhole->port);
            return refusing->bound;
        }));
    struct Case
    {
        std::vector<std::string> addresses;
        Outcome outcome;
        int error;
        std::string reported;
    };
    const std::vector<Case> cases{
        {{}, Outcome::noAddress, 0, ""},
        {{"nonsense"}, Outcome::noAddress, 0, "nonsense"},
        {{"127.0.0.1"}, Outcome::refused, ECONNREFUSED, "127.0.0.1"},
        {{"127.0.0.3"}, Outcome::unreachable, ENETUNREACH, "127.0.0.3"},
        {{"127.0.0.4"}, Outcome::timedOut, ETIMEDOUT, "127.0.0.4"},
        {{"127.0.0.1", "127.0.0.3"}, Outcome::unreachable, ENETUNREACH, "127.0.0.3"},
        {{"127.0.0.3", "127.0.0.1"}, Outcome::refused, ECONNREFUSED, "127.0.0.1"},
        // Refused while the first is still under way, which the budget then ends.
        {{"127.0.0.4", "127.0.0.1"}, Outcome::timedOut, ETIMEDOUT, "127.0.0.4"},
        {{"127.0.0.1", "127.0.0.4"}, Outcome::timedOut, ETIMEDOUT, "127.0.0.4"},
        {{"127.0.0.1", "nonsense"}, Outcome::refused, ECONNREFUSED, "127.0.0.1"},
    };
    for (const auto& c : cases)
    {
        std::string what;
        for (const auto& address : c.addresses)
            what += address + " ";
        SCOPED_TRACE(what);
        WatchedSocketApi api;
        // A fresh API per case, so counts and open descriptors do not carry across cases.
        api.failConnect["127.0.0.3"] = ENETUNREACH;

        // No stop function and a 300 ms budget, which ends the black-holed attempts.
        const auto result = TcpConnector(api).connect(c.addresses, blackhole->port, {}, 300);

        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.address, c.reported);
        EXPECT_EQ(result.fd, -1);
        // Every failure, timeout included, must leave no descriptor open.
        EXPECT_TRUE(api.open.empty());
    }
}

TEST(TcpConnector, UnansweredHandshakeEndsAtTheTimeoutOrWhenStopped)
{
    // Three black holes on one port.
    std::vector<std::unique_ptr<BlackholeListener>> blackholes;
    ASSERT_TRUE(onOnePort(
        [&]
        {
            blackholes.clear();
            // The first black hole takes a kernel-picked port and the other two must bind that
            // same one.
            for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
            {
                blackholes.push_back(std::make_unique<BlackholeListener>(
                    address, blackholes.empty() ? 0 : blackholes.front()->port));
                if (!blackholes.back()->bound)
                    return false;
            }
            return true;
        }));
    const std::uint16_t port = blackholes.front()->port;
    {
        SCOPED_TRACE("timeout");
        WatchedSocketApi api;
        const auto started = Clock::now();
        // A single black-holed address with a 500 ms budget.
        const auto result = TcpConnector(api).connect({"127.0.0.1"}, port, {}, 500);
        const double elapsed = msSince(started);

        EXPECT_EQ(result.outcome, Outcome::timedOut);
        EXPECT_GE(elapsed, 500.0);
        // The call may overrun the budget by at most one slice plus scheduling headroom.
        EXPECT_LT(elapsed, 500.0 + TcpConnector::sliceMs + 1000.0 * timingHeadroom);
        EXPECT_EQ(api.sockets, 1);
        EXPECT_EQ(api.dials.size(), 1u);
        EXPECT_LE(api.longestWaitMs, TcpConnector::sliceMs);
        EXPECT_TRUE(api.open.empty());
    }
    {
        SCOPED_TRACE("stopped with two attempts under way");
        WatchedSocketApi api;
        // Stopped by what the connector has done, not by a clock: the second dial is under way.
        bool stopped = false;
        Clock::time_point stoppedAt;
        // The stop function is asked for by the connector; it turns true once a second socket has
        // been opened and then stays true.
        const auto result = TcpConnector(api).connect({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, port,
                                                      [&]
                                                      {
                                                          if (!stopped && api.sockets >= 2)
                                                          {
                                                              stopped = true;
                                                              stoppedAt = Clock::now();
                                                          }
                                                          return stopped;
                                                      });
        const auto returnedAt = Clock::now();
        ASSERT_TRUE(stopped);
        const auto lateBy =
            std::chrono::duration<double, std::milli>(returnedAt - stoppedAt).count();

        EXPECT_EQ(result.outcome, Outcome::abandoned);
        EXPECT_EQ(result.fd, -1);
        // The stop must be noticed within about one slice of first answering true.
        EXPECT_LT(lateBy, TcpConnector::sliceMs + 400.0 * timingHeadroom);
        // No third attempt is started once stopped.
        EXPECT_EQ(api.sockets, 2);
        EXPECT_TRUE(api.open.empty());
    }
}

//==============================================================================
// Staggered attempts: every address on one port, each playing a part.

namespace
{
// The role an address plays in a staggered case, and so what is bound there.
enum class Part
{
    listens,
    blackHole,   // a full accept queue: the kernel drops its SYNs
    refuses,     // bound, not listening
    // Nothing is bound for it; the watched API fails its connect() with ECONNREFUSED.
    seamRefuses, // refused by the seam, nothing on the wire
};

struct Address
{
    std::string text;
    Part part;
    int holdMs = 0; // a listener whose handshake the seam holds back this long
};

// One staggered scenario: the addresses in the order given to connect, the budget, and the
// expected result and dials.
struct StaggerCase
{
    const char* name;
    std::vector<Address> addresses;
    int timeoutMs;
    Outcome outcome;
    std::string reported;
    // The addresses dialled, in order, each no earlier than the time given after the call.
    std::vector<std::pair<std::string, double>> dials;
    bool needsIpv6 = false;
};

// Lets googletest print a case by its name in failure messages.
void PrintTo(const StaggerCase& c, std::ostream* out)
{
    *out << c.name;
}

// A v4-mapped IPv6 address reaches the IPv4 socket of the same address.
std::string boundAddressOf(const std::string& text)
{
    const std::string mapped = "::ffff:";
    return text.rfind(mapped, 0) == 0 ? text.substr(mapped.size()) : text;
}

class StaggeredConnect : public testing::TestWithParam<StaggerCase>
{
};
} // namespace

// Builds each address's socket on one shared port, sets up the watched API's holds and forced
// refusals, then checks result, dials and timing.
TEST_P(StaggeredConnect, TakesTheFirstToAnswerWithinTheBudget)
{
    const auto& c = GetParam();
    if (c.needsIpv6 && !hasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";

    std::vector<std::unique_ptr<BoundSocket>> sockets;
    std::uint16_t port = 0;
    ASSERT_TRUE(onOnePort(
        [&]
        {
            sockets.clear();
            // Zero for the first socket so the kernel picks the port; each later one must bind the
            // port before it.
            port = 0;
            for (const auto& address : c.addresses)
            {
                const auto bound = boundAddressOf(address.text);
                switch (address.part)
                {
                case Part::listens:
                    sockets.push_back(std::make_unique<Listener>(bound, port));
                    break;
                case Part::blackHole:
                    sockets.push_back(std::make_unique<BlackholeListener>(bound, port));
                    break;
                case Part::refuses:
                    sockets.push_back(std::make_unique<BoundSocket>(bound, port));
                    break;
                case Part::seamRefuses:
                    // No socket for this part, so the bound check and the port update are skipped;
                    // the next socket still uses the port set before.
                    continue;
                }
                if (!sockets.back()->bound)
                    return false;
                port = sockets.back()->port;
            }
            return true;
        }));
    WatchedSocketApi api;
    std::vector<std::string> texts;
    for (const auto& address : c.addresses)
    {
        texts.push_back(address.text);
        // Keyed by the text exactly as passed to connect, including any "::ffff:" prefix.
        if (address.part == Part::seamRefuses)
            api.failConnect[address.text] = ECONNREFUSED;
        if (address.holdMs > 0)
            api.holdHandshakeMs[address.text] = address.holdMs;
    }

    const auto started = Clock::now();
    const auto result = TcpConnector(api).connect(texts, port, {}, c.timeoutMs);
    const double elapsed = msSince(started);

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.address, c.reported);
    ASSERT_EQ(api.dials.size(), c.dials.size());
    for (std::size_t i = 0; i < c.dials.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(api.dials[i].address, c.dials[i].first);
        // Each dial must fall in a window from its expected time up to 150 ms, scaled by headroom,
        // after it.
        EXPECT_GE(api.dials[i].atMs, c.dials[i].second);
        EXPECT_LT(api.dials[i].atMs, c.dials[i].second + 150.0 * timingHeadroom);
    }
    // Holds even when many attempts overlap: every wait stays within one slice.
    EXPECT_LE(api.longestWaitMs, TcpConnector::sliceMs);
    if (c.outcome == Outcome::connected)
    {
        // Soon after the last dial, and well before the first address's own timeout.
        EXPECT_LT(elapsed,
                  std::min(c.dials.back().second + 300.0 * timingHeadroom, c.timeoutMs - 500.0));
        // The winner is the only descriptor still open; losing attempts have been closed.
        EXPECT_EQ(api.open, std::set<int>{result.fd});
        ::close(result.fd);
    }
    else if (c.outcome == Outcome::timedOut)
    {
        // A budget that runs out is waited out fully but overrun by no more than a slice plus
        // headroom.
        EXPECT_GE(elapsed, c.timeoutMs);
        EXPECT_LT(elapsed, c.timeoutMs + TcpConnector::sliceMs + 500.0 * timingHeadroom);
        EXPECT_TRUE(api.open.empty());
    }
    else
    {
        // Without a hold or black hole, each refusal starts the next attempt at once, so no poll
        // times out.
        EXPECT_EQ(api.expiredWaits, 0) << "a failure hands over at once; nothing is waited out";
        EXPECT_TRUE(api.open.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    TcpConnector, StaggeredConnect,
    testing::Values(StaggerCase{"BlackHoledFirstThenIPv4",
                                {{"127.0.0.2", Part::blackHole}, {"127.0.0.1", Part::listens}},
                                3000,
                                Outcome::connected,
                                "127.0.0.1",
                                {{"127.0.0.2", 0}, {"127.0.0.1", 250}}},
                    StaggerCase{"BlackHoledIPv6FirstThenIPv4",
                                {{"::1", Part::blackHole}, {"127.0.0.1", Part::listens}},
                                3000,
                                Outcome::connected,
                                "127.0.0.1",
                                {{"::1", 0}, {"127.0.0.1", 250}},
                                true},
                    // IPv4 is dialled second, not after every IPv6 address.
                    StaggerCase{"IPv4ComesSecondAfterSeveralIPv6",
                                {{"::1", Part::blackHole},
                                 {"::ffff:127.0.0.2", Part::blackHole},
                                 {"127.0.0.1", Part::listens}},
                                3000,
                                Outcome::connected,
                                "127.0.0.1",
                                {{"::1", 0}, {"127.0.0.1", 250}},
                                true},
                    // The first is not given up when the second starts: it lands first and wins.
                    StaggerCase{"SlowFirstHandshakeStillWins",
                                {{"127.0.0.1", Part::listens, 400}, {"127.0.0.2", Part::blackHole}},
                                3000,
                                Outcome::connected,
                                "127.0.0.1",
                                {{"127.0.0.1", 0}, {"127.0.0.2", 250}}},
                    // A refusal starts the next at once, while the black hole is still under way.
                    StaggerCase{"RefusalHandsOverAtOnce",
                                {{"127.0.0.2", Part::blackHole},
                                 {"127.0.0.3", Part::refuses},
                                 {"127.0.0.1", Part::listens}},
                                3000,
                                Outcome::connected,
                                "127.0.0.1",
                                {{"127.0.0.2", 0}, {"127.0.0.3", 250}, {"127.0.0.1", 250}}},
                    StaggerCase{"AllRefuseFailsAtOnce",
                                {{"127.0.0.1", Part::refuses},
                                 {"127.0.0.2", Part::refuses},
                                 {"127.0.0.3", Part::refuses}},
                                3000,
                                Outcome::refused,
                                "127.0.0.3",
                                {{"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.3", 0}}},
                    StaggerCase{"FamiliesAlternateFromTheFirstOnesFamily",
                                {{"::1", Part::seamRefuses},
                                 {"::ffff:127.0.0.2", Part::seamRefuses},
                                 {"::ffff:127.0.0.3", Part::seamRefuses},
                                 {"127.0.0.4", Part::seamRefuses},
                                 {"127.0.0.5", Part::seamRefuses}},
                                3000,
                                Outcome::refused,
                                "::ffff:127.0.0.3",
                                {{"::1", 0},
                                 {"127.0.0.4", 0},
                                 {"::ffff:127.0.0.2", 0},
                                 {"127.0.0.5", 0},
                                 {"::ffff:127.0.0.3", 0}}},
                    StaggerCase{
                        "IPv4FirstThenTheIPv6InTheirOrder",
                        {{"127.0.0.4", Part::seamRefuses},
                         {"::ffff:127.0.0.3", Part::seamRefuses},
                         {"::1", Part::seamRefuses},
                         {"127.0.0.5", Part::seamRefuses}},
                        3000,
                        Outcome::refused,
                        "::1",
                        {{"127.0.0.4", 0}, {"::ffff:127.0.0.3", 0}, {"127.0.0.5", 0}, {"::1", 0}}},
                    // The budget is the whole call's: the fourth would start after it.
                    StaggerCase{"BudgetEndsASetOfBlackHoles",
                                {{"127.0.0.2", Part::blackHole},
                                 {"127.0.0.3", Part::blackHole},
                                 {"127.0.0.4", Part::blackHole},
                                 {"127.0.0.5", Part::blackHole}},
                                600,
                                Outcome::timedOut,
                                "127.0.0.2",
                                {{"127.0.0.2", 0}, {"127.0.0.3", 250}, {"127.0.0.4", 500}}}),
    [](const testing::TestParamInfo<StaggerCase>& tested)
    { return std::string(tested.param.name); });

// Checks the options the connector leaves on the socket it returns, for IPv4 and, where available,
// IPv6.
TEST(TcpConnector, ConnectedSocketIsSetUpForTheLink)
{
    const bool ipv6 = hasIpv6Loopback();
    for (const std::string address : {"127.0.0.1", "::1"})
    {
        SCOPED_TRACE(address);
        if (address == "::1" && !ipv6)
        {
            std::printf("Skipping ::1: this machine has no IPv6 loopback\n");
            continue;
        }
        Listener listener(address);
        const auto result = TcpConnector().connect({address}, listener.port);
        ASSERT_EQ(result.outcome, Outcome::connected);
        const int fd = result.fd;

        // Non-blocking, so receive can report wouldBlock instead of waiting.
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // Close-on-exec, so the descriptor is not handed to any child program this process execs.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
#if defined(__linux__)
        // Idle 5 s, then 5 probes 1 s apart, comes to about 10 s, matching the TCP_USER_TIMEOUT of
        // 10000 ms expected below.
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
#endif
        ::close(fd);
    }
}

//==============================================================================
// TcpConnection

TEST(TcpConnection, ReceiveReportsDataThenHowThePeerLeft)
{
    // Each case sends data, then ends the peer in one way and checks the status that follows the
    // data.
    struct Case
    {
        const char* what;
        bool reset;
        Status last;
        int error;
    };
    const std::vector<Case> cases{
        {"orderly close", false, Status::closedByPeer, 0},
        {"reset", true, Status::failed, ECONNRESET},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LinkPair link;
        char buffer[16] = {};
        // Nothing has been sent yet, so the non-blocking socket has nothing to give.
        EXPECT_EQ(link.client.receive(buffer, sizeof(buffer)).status, Status::wouldBlock);

        ASSERT_EQ(::send(link.peer, "hello", 5, 0), 5);
        ASSERT_TRUE(waitReadable(link.client.fd()));
        const auto got = link.client.receive(buffer, sizeof(buffer));
        EXPECT_EQ(got.status, Status::data);
        EXPECT_EQ(std::string(buffer, got.bytes), "hello");

        // An orderly close is expected to read as closedByPeer with error 0; a reset reads as
        // failed with ECONNRESET.
        link.closePeer(c.reset);
        ASSERT_TRUE(waitReadable(link.client.fd()));
        const auto end = link.client.receive(buffer, sizeof(buffer));
        EXPECT_EQ(end.status, c.last);
        EXPECT_EQ(end.bytes, 0u);
        EXPECT_EQ(end.error, c.error);
    }
}

TEST(TcpConnection, SendToAGonePeerFailsWithoutSignal)
{
    // At its default disposition a SIGPIPE would end this test binary.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    // Covers both an orderly close and a reset by the peer.
    for (const bool reset : {false, true})
    {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        LinkPair link;
        link.closePeer(reset);
        // After an orderly close the first send is still taken; the peer's reset to it is what
        // makes the next one fail.
        bool failed = false;
        const auto started = Clock::now();
        // Up to 3 s of one-byte sends 5 ms apart, long enough for the peer's reset to arrive and
        // be reported.
        while (!failed && msSince(started) < 3000.0)
        {
            failed = !link.client.send("x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(failed);
    }
    // The previous disposition is restored, so other tests in the binary keep it.
    std::signal(SIGPIPE, previous);
}

TEST(TcpConnection, SendToAPeerThatStopsReadingFailsRatherThanBlocks)
{
    Listener listener("127.0.0.1");
    // A blocking descriptor, so that only send itself can keep the call from waiting; the send
    // timeout ends a wait that should not have happened, and the timing below catches it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The client is set up directly rather than by the connector, so the descriptor stays
    // blocking.
    socklen_t length = 0;
    const auto address = addressOf("127.0.0.1", listener.port, length);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    // 10 s is far longer than the 1 s limit checked below, so a send that waited would show in
    // slowestMs.
    const timeval sendTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    TcpConnection connection(fd);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    // 4096 chunks of 64 KiB cap the loop at 256 MiB, enough to fill both socket buffers while the
    // peer never reads.
    const std::vector<char> chunk(64 * 1024, 'a');
    bool failed = false;
    double slowestMs = 0.0;
    for (int i = 0; i < 4096 && !failed; ++i)
    {
        const auto started = Clock::now();
        failed = !connection.send(chunk.data(), chunk.size());
        slowestMs = std::max(slowestMs, msSince(started));
    }
    EXPECT_TRUE(failed);
    // A full buffer must make send fail quickly, not wait for room.
    EXPECT_LT(slowestMs, 1000.0 * timingHeadroom);
    ::close(peer);
}

TEST(TcpConnection, OwnsItsDescriptorOnceAcrossMoves)
{
    const int first = ::socket(AF_INET, SOCK_STREAM, 0);
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    {
        // The source of a move is left closed and the destination holds the descriptor.
        TcpConnection original(first);
        TcpConnection moved(std::move(original));
        EXPECT_FALSE(original.isOpen());
        EXPECT_EQ(moved.fd(), first);

        TcpConnection assigned(second);
        assigned = std::move(moved);
        // Move assignment closes the descriptor the target held before taking the new one.
        EXPECT_TRUE(isClosed(second)) << "the descriptor it held before is closed";
        EXPECT_FALSE(moved.isOpen());
        EXPECT_EQ(assigned.fd(), first);
        EXPECT_FALSE(isClosed(first));
    }
    // Leaving the scope destroys the last owner, which closes the descriptor exactly once.
    EXPECT_TRUE(isClosed(first));

    // A default-constructed connection holds no descriptor; send must report failure and receive
    // must report EBADF.
    TcpConnection closed;
    char byte = 0;
    EXPECT_FALSE(closed.send(&byte, 1));
    const auto got = closed.receive(&byte, 1);
    EXPECT_EQ(got.status, Status::failed);
    EXPECT_EQ(got.error, EBADF);
}
