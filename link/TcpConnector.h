#pragma once

#include "link/SocketApi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// Opens the TCP connection to an intercom host, trying each of its addresses in turn. Each
// address gets one socket and one non-blocking connect, waited out in short slices so that the
// caller can abandon it promptly; a handshake that is merely slow is never restarted.
class TcpConnector
{
public:
    static constexpr int defaultTimeoutMs = 3000;
    // Longest single wait; shouldStop is asked at least this often.
    static constexpr int sliceMs = 100;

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

    // Tries `addresses` in the order given: numeric IPv4 or IPv6 text, the latter optionally with
    // a "%scope" (interface index or name). A refused, unreachable or unparseable address is
    // left at once for the next; one that does not answer within timeoutMs is left too. When
    // every address fails, the outcome is the kind of the last real attempt's failure.
    // shouldStop is asked between slices; when it returns true the call returns abandoned.
    Result connect(const std::vector<std::string>& addresses, std::uint16_t port,
                   const std::function<bool()>& shouldStop = {}, int timeoutMs = defaultTimeoutMs);

private:
    SocketApi& api;

    Result attempt(const std::string& address, std::uint16_t port,
                   const std::function<bool()>& shouldStop, int timeoutMs);
};

// Sets up a connected socket for the link: non-blocking, TCP_NODELAY, keepalive probing that
// notices a host gone without a FIN within seconds, TCP_USER_TIMEOUT where there is one, and no
// SIGPIPE where a socket option is needed for that. True when every setting was applied.
bool configureLinkSocket(SocketHandle fd, SocketApi& api = SocketApi::system());

} // namespace tessarin::ombrant
