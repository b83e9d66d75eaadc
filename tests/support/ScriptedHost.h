#pragma once

#include "link/OmbrantProtocol.h"
#include "link/SocketPlatform.h"

#include <dns_sd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// The host end of the link for tests: a loopback listener driven step by step from the test
// thread. It sends whatever the script says, well-formed or not, and reads back what the client
// sends, cutting frames with its own independent parser.
class ScriptedHost
{
public:
    using FrameType = tessarin::ombrant::FrameType;

    struct Frame
    {
        std::uint8_t type = 0;
        std::string payload;

        bool is(FrameType t) const { return type == static_cast<std::uint8_t>(t); }
    };

    ScriptedHost();
    // Listens on this numeric IPv4 or IPv6 address instead, in the network namespace of the
    // thread that makes it; throws when it cannot.
    explicit ScriptedHost(const std::string& listenAddress);
    ~ScriptedHost();

    std::uint16_t port() const { return listenPort; }

    // Waits for the client to connect; an earlier connection is closed first.
    bool accept(int timeoutMs = 5000);
    bool hasConnection() const { return isValidSocket(connection); }
    void closeConnection();
    // Ends the connection with a reset instead of an orderly close.
    void resetConnection();
    // Wakes a send blocked on this end in another thread, whatever the peer did: a peer that
    // closed without a reset may otherwise leave it waiting (Wine's sockets do).
    void abortSends();
    // Receive buffer size for connections accepted from now on; small makes the client's sends
    // back up as soon as this end stops reading.
    void setReceiveBuffer(int bytes);
    // Stops listening as well, so a later connect is refused.
    void closeListener();

    // One whole frame in one write.
    void send(FrameType type, const std::string& payload = {});
    // Raw bytes, for garbage, bad lengths and frames split across writes.
    void sendRaw(const std::string& bytes);
    static std::string frameBytes(std::uint8_t type, const std::string& payload);

    // The next complete frame from the client, or nothing when none arrives in time or the
    // connection ends.
    std::optional<Frame> nextFrame(int timeoutMs = 3000);
    // The next frame of one type; frames of other types are kept for later reads.
    std::optional<Frame> nextFrameOf(FrameType type, int timeoutMs = 3000);
    // Everything the client sends until it has been quiet for quietMs.
    std::vector<Frame> framesUntilQuiet(int quietMs = 250);
    // True when the client has closed its end within the timeout.
    bool peerClosed(int timeoutMs = 3000);

    // Announces this listener over the real DNS-SD daemon under a name; false when the daemon
    // refuses or does not answer.
    bool registerService(const std::string& name, int timeoutMs = 5000);
    void deregisterService();

private:
    bool readSome(int timeoutMs);
    std::optional<Frame> cutFrame();

    SocketRuntime sockets; // first: Winsock must be up before the listener is made
    SocketHandle listener = invalidSocket;
    SocketHandle connection = invalidSocket;
    std::uint16_t listenPort = 0;
    std::string received;
    std::vector<Frame> heldBack;
    bool peerEnded = false;
    DNSServiceRef registration = nullptr;
};
} // namespace tessarin::ombrant
