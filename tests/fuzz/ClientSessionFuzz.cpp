// The session with a host that sends anything: bytes arrive in pieces of every size, mixed with
// the user's choices, drops and the passing of time. It must never crash, and what it writes must
// always be whole frames.
#include "link/ClientSession.h"

#include <cstdint>
#include <cstdlib>

using tessarin::ombrant::ClientSession;
using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameCodec;

namespace
{
void checkOutputIsWholeFrames(ClientSession& session)
{
    const auto& out = session.output();
    std::size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    while (FrameCodec::extractFrame(out.data(), out.size(), offset, frame) ==
           FrameCodec::ExtractResult::Frame)
    {
    }
    if (offset != out.size())
        std::abort();
    session.outputSent();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ClientSession session(1);
    double now = 0.0;
    DiscoveredHost host;
    host.name = "Studio";
    session.connectTo(host, now);
    session.attemptStarted(now);
    session.connectionOpened(now);

    std::size_t at = 0;
    while (at < size)
    {
        const std::uint8_t control = data[at++];
        now += 7.0;
        switch (control >> 5)
        {
        case 0:
            session.selectChannel(control & 1 ? "a" : "");
            break;
        case 1:
            session.connectionLost(ClientSession::Failure::closedByHost, now);
            break;
        case 2:
            if (auto due = session.nextAttemptMs())
                now = *due;
            if (session.attemptDue(now))
            {
                session.attemptStarted(now);
                session.connectionOpened(now);
            }
            break;
        case 3:
            if (auto due = session.nextTimerMs())
                now = *due;
            break;
        default:
        {
            const std::size_t piece = std::min<std::size_t>(size - at, (control & 31) * 8 + 1);
            session.receive(data + at, piece, now);
            at += piece;
            break;
        }
        }
        session.tick(now);
        checkOutputIsWholeFrames(session);
        session.takeChanges();
    }
    return 0;
}
