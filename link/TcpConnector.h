#pragma once

#include "link/SocketApi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// Opens the TCP connection to an intercom host over whichever of its addresses answers first.
// Attempts are staggered rather than serial, so that a filtered address costs a short delay
// instead of the whole budget: the first starts at once, each next one when the one before has
// not connected within attemptDelayMs or as soon as an attempt fails. The families alternate
// (the first address's family first, each family in its own order), so that one broken family
// never holds up the other. Every socket is non-blocking and all are waited on together, in
// short slices so that the caller can abandon the whole at once; a handshake that is merely slow
// is never restarted.
class TcpConnector
{
public:
    // The budget for the whole call, every attempt included.
    static constexpr int defaultTimeoutMs = 3000;
    // Longest single wait; shouldStop is asked at least this often.
    static constexpr int sliceMs = 100;
    // How long an attempt has to itself before the next address is tried beside it.
    static constexpr int attemptDelayMs = 250;

    enum class Outcome
    {
        connected,
        refused,
        timedOut,
        unreachable,
        abandoned,
        noAddress, // the list was empty, or held nothing that parsed as a numeric address
    };

    struct Result
    {
        Outcome outcome = Outcome::noAddress;
        // The connected socket, now the caller's to close; invalid unless connected.
        SocketHandle fd = invalidSocket;
        // The system's error behind the failure reported, 0 when there is none.
        int error = 0;
        // The address connected to, or the one whose failure is reported.
        std::string address;
    };

    explicit TcpConnector(SocketApi& socketApi = SocketApi::system()) noexcept : api(socketApi) {}

    // Connects to one of `addresses`: numeric IPv4 or IPv6 text, the latter optionally with a
    // "%scope" (interface index or name); text that does not parse is skipped. Every attempt
    // ends within timeoutMs of the call, and the first to connect wins, the others being closed.
    // When every address fails, the outcome is that of the attempt that ended last: timedOut for
    // those the budget cut short, noAddress when nothing parsed. shouldStop is asked between
    // slices; when it returns true every socket is closed and the call returns abandoned.
    Result connect(const std::vector<std::string>& addresses, std::uint16_t port,
                   const std::function<bool()>& shouldStop = {}, int timeoutMs = defaultTimeoutMs);

private:
    SocketApi& api;
};

// Sets up a connected socket for the link: non-blocking, TCP_NODELAY, keepalive probing that
// notices a host gone without a FIN within seconds, TCP_USER_TIMEOUT where there is one, and no
// SIGPIPE where a socket option is needed for that. True when every setting was applied.
bool configureLinkSocket(SocketHandle fd, SocketApi& api = SocketApi::system());

} // namespace tessarin::ombrant
