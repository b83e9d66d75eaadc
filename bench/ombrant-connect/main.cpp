// Connect times over a real path: a network namespace joined by a veth pair, made here and
// removed again, with a host listening on both of its addresses. Times TcpConnector to a host
// whose first address (IPv6) is black-holed, to one whose addresses all refuse, and to one whose
// addresses are all black-holed. Needs root; without it, says so and exits cleanly.
//
//   --runs N           runs of each of the first two cases (default 50)
//   --markdown FILE    also write the table there
#include "link/SocketPlatform.h"
#include "link/TcpConnector.h"
#include "support/NetNamespace.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessarin::ombrant;

namespace
{
// Owns one listening descriptor and closes it on destruction, so the namespace's listeners are
// closed on every way out of main's try block, thrown exceptions included; -1 means none.
struct Listener
{
    int fd = -1;
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A listening socket on a numeric address and port (0: any), or -1.
int listenOn(const std::string& address, std::uint16_t port)
{
    // Tries the text as IPv4, then IPv6, filling the matching view of one storage; the family set
    // there is what socket is called with, and length tells bind how much to read.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(*v4);
    }
    else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(*v6);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, 64) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    // Reads the port through the IPv4 view for either family, as sockaddr_in and sockaddr_in6 keep
    // family then port at the same offsets; a port 0 given to listenOn becomes the kernel's choice
    // here.
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Takes every connection waiting on the listener, so that its queue never fills.
void drain(int listener)
{
    // A zero timeout makes poll only check readiness, so the loop ends as soon as nothing is
    // waiting instead of blocking; a failed accept also ends it.
    pollfd entry{listener, POLLIN, 0};
    while (::poll(&entry, 1, 0) > 0)
    {
        const int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted < 0)
            break;
        ::close(accepted);
    }
}

const char* outcomeName(TcpConnector::Outcome outcome)
{
    switch (outcome)
    {
    case TcpConnector::Outcome::connected:
        return "connected";
    case TcpConnector::Outcome::refused:
        return "refused";
    case TcpConnector::Outcome::timedOut:
        return "timed out";
    case TcpConnector::Outcome::unreachable:
        return "unreachable";
    case TcpConnector::Outcome::abandoned:
        return "abandoned";
    case TcpConnector::Outcome::noAddress:
        return "no address";
    }
    return "?";
}

// One table row: ms holds every run's duration, sorted by measure; outcome and address come from
// the first run, and consistent says whether every later run matched both.
struct Row
{
    std::string what;
    std::string addresses;
    std::vector<double> ms;
    std::string outcome;
    std::string address;
    bool consistent = true; // every run ended the same way
};

// Runs connect `runs` times, closing what connected and emptying the listener's queue after
// each.
Row measure(const std::string& what, const std::vector<std::string>& addresses, std::uint16_t port,
            int runs, int listener)
{
    Row row{what, {}, {}, {}, {}, true};
    for (const auto& address : addresses)
        row.addresses += (row.addresses.empty() ? "" : ", ") + address;
    for (int i = 0; i < runs; ++i)
    {
        const auto started = std::chrono::steady_clock::now();
        // A fresh connector per run, so nothing carries over; the time covers the whole connect
        // call, any move to the next address included.
        const auto result = TcpConnector().connect(addresses, port);
        row.ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        const std::string outcome = outcomeName(result.outcome);
        if (i == 0)
        {
            row.outcome = outcome;
            row.address = result.address;
        }
        // One later run that differs clears consistent for good, and the table then appends ", not
        // every run".
        row.consistent = row.consistent && outcome == row.outcome && result.address == row.address;
        if (isValidSocket(result.fd))
            closeSocket(result.fd);
        if (listener >= 0)
            drain(listener);
    }
    // Sorting lets percentile index directly and makes back() the maximum.
    std::sort(row.ms.begin(), row.ms.end());
    return row;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    // Rounds to the nearest index and clamps to the last: with 50 runs, p 0.5 gives 0.5*49+0.5 =
    // 25, and p 0.9 gives 44.6, read as index 44.
    const auto index =
        (std::size_t)std::min<double>(sorted.size() - 1, p * (sorted.size() - 1) + 0.5);
    return sorted[index];
}

std::string table(const std::vector<Row>& rows)
{
    std::string text =
        "| connect | addresses, in the order given | runs | median (ms) | p90 (ms) | "
        "max (ms) | outcome |\n|---|---|---|---|---|---|---|\n";
    char line[512];
    for (const auto& row : rows)
    {
        std::snprintf(line, sizeof(line), "| %s | %s | %zu | %.2f | %.2f | %.2f | %s%s%s |\n",
                      row.what.c_str(), row.addresses.c_str(), row.ms.size(),
                      percentile(row.ms, 0.5), percentile(row.ms, 0.9),
                      row.ms.empty() ? 0.0 : row.ms.back(), row.outcome.c_str(),
                      row.address.empty() ? "" : (" (" + row.address + ")").c_str(),
                      row.consistent ? "" : ", not every run");
        text += line;
    }
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    int runs = 50;
    std::string markdownPath;
    for (int i = 1; i < argc; ++i)
    {
        // A count that is zero, negative or not a number becomes 1; an unknown argument, or an
        // option missing its value, prints the usage and exits with 2.
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc)
            markdownPath = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: %s [--runs N] [--markdown FILE]\n", argv[0]);
            return 2;
        }
    }

    std::string text;
    // Without the rights the namespace needs, the reason replaces the table and the exit status is
    // still 0.
    if (const auto why = NetNamespace::unavailableReason(); !why.empty())
        text = "Connect times: not measured (" + why + ").\n";
    else
    {
        try
        {
            NetNamespace net;
            Listener listener4, listener6;
            std::uint16_t port = 0, closedPort = 0;
            // Sockets are made inside the namespace; listener6 reuses listener4's port, so one
            // port number reaches the host on both addresses.
            net.runInside(
                [&]
                {
                    listener4.fd = listenOn(net.insideIpv4(), 0);
                    port = portOf(listener4.fd);
                    listener6.fd = listenOn(net.insideIpv6(), port);
                    // Bound and closed again: nothing listens there, so it refuses.
                    const int probe = listenOn(net.insideIpv4(), 0);
                    closedPort = portOf(probe);
                    ::close(probe);
                });
            if (listener4.fd < 0 || listener6.fd < 0)
                throw std::runtime_error("cannot listen in the namespace");
            // IPv6 first, so the connector tries it before IPv4.
            const std::vector<std::string> both{net.insideIpv6(), net.insideIpv4()};

            std::vector<Row> rows;
            rows.push_back(measure("both addresses answer", both, port, runs, listener6.fd));
            // The first case drains only the IPv6 listener per run; this clears anything that
            // reached the IPv4 one before the next cases.
            drain(listener4.fd);
            rows.push_back(measure("every address refuses", both, closedPort, runs, -1));
            net.blackHole(net.insideIpv6());
            // With IPv6 black-holed, connections can only land on the IPv4 listener, so that is
            // the one drained.
            rows.push_back(measure("first address black-holed", both, port, runs, listener4.fd));
            net.blackHole(net.insideIpv4());
            // Held to 3 runs whatever --runs says, since with no address reachable each run lasts
            // as long as the connector keeps trying.
            rows.push_back(measure("every address black-holed", both, port, 3, -1));
            text = "TcpConnector over a veth pair into a network namespace (budget " +
                   std::to_string(TcpConnector::defaultTimeoutMs) + " ms, next address after " +
                   std::to_string(TcpConnector::attemptDelayMs) + " ms):\n\n" + table(rows);
        }
        catch (const std::exception& error)
        {
            std::fprintf(stderr, "ombrant-connect: %s\n", error.what());
            return 1;
        }
    }
    std::fputs(text.c_str(), stdout);
    if (!markdownPath.empty())
        std::ofstream(markdownPath) << text;
    return 0;
}
