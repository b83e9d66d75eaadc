#include "link/ClientSession.h"

namespace tessarin::ombrant
{

namespace
{
// A full frame queue plus the control frames, so a steady stream never grows the buffer.
constexpr std::size_t outputCapacity = 128 * 1024;
} // namespace

ClientSession::ClientSession(std::uint32_t jitterSeed) : schedule(jitterSeed)
{
    out.reserve(outputCapacity);
}

void ClientSession::outputSent()
{
    out.clear();
    // A flood of Pings can call for megabytes of Pongs; that memory is not kept.
    if (out.capacity() > 8 * outputCapacity)
    {
        std::vector<std::uint8_t>().swap(out);
        out.reserve(outputCapacity);
    }
}

//==============================================================================
void ClientSession::connectTo(const DiscoveredHost& host, double nowMs)
{
    endConnection();
    if (host.name != target.name)
        clearChannels(); // the list always belongs to the host being reached
    target = host;
    target.host.clear();
    target.port = 0;
    targetListed = true; // handed over from the list
    schedule.reset();
    currentPhase = Phase::waiting;
    nextAttemptAt = nowMs;
    changes.connection = true;
}

void ClientSession::restoreHost(const std::string& name,
                                const std::optional<DiscoveredHost>& listed, double nowMs)
{
    if (name.empty())
    {
        disconnect();
        return;
    }
    if (currentPhase != Phase::idle && name == target.name)
        return;

    endConnection();
    clearChannels();
    target = listed.value_or(DiscoveredHost{});
    target.name = name;
    target.host.clear();
    target.port = 0;
    targetListed = listed.has_value();
    schedule.reset();
    currentPhase = Phase::waiting;
    nextAttemptAt = nowMs;
    changes.connection = true;
}

void ClientSession::disconnect()
{
    endConnection();
    clearChannels();
    target = DiscoveredHost{};
    targetListed = false;
    if (currentPhase != Phase::idle)
        changes.connection = true;
    currentPhase = Phase::idle;
}

void ClientSession::refresh(double nowMs)
{
    schedule.reset();
    if (currentPhase == Phase::waiting)
    {
        nextAttemptAt = nowMs;
        changes.connection = true;
    }
}

void ClientSession::selectChannel(const juce::String& id)
{
    wantedChannelId = id;
    if (currentPhase == Phase::connected)
    {
        sendSelect(id);
        selectPending = false;
    }
    else
    {
        selectPending = true; // goes out right behind the next Hello
    }
}

//==============================================================================
void ClientSession::hostAnnounced(const DiscoveredHost& host, double nowMs)
{
    if (currentPhase == Phase::idle || host.name != target.name)
        return;
    target.domain = host.domain;
    targetListed = true;
    // The host is back (or restarted): no reason to sit out the rest of a long delay.
    if (currentPhase == Phase::waiting)
        nextAttemptAt = nowMs;
}

void ClientSession::hostWithdrawn(const std::string& name)
{
    // A connection that is up stays up: the announcement may only have gone from one interface.
    if (name == target.name)
        targetListed = false;
}

//==============================================================================
std::optional<DiscoveredHost> ClientSession::attemptDue(double nowMs) const
{
    if (currentPhase == Phase::waiting && targetListed && nowMs >= nextAttemptAt)
        return target;
    return std::nullopt;
}

std::optional<double> ClientSession::nextAttemptMs() const
{
    if (currentPhase == Phase::waiting && targetListed)
        return nextAttemptAt;
    return std::nullopt;
}

void ClientSession::attemptStarted(double)
{
    if (currentPhase != Phase::waiting)
        return;
    currentPhase = Phase::connecting;
    changes.connection = true;
}

void ClientSession::attemptFailed(Failure, double nowMs)
{
    if (currentPhase != Phase::connecting)
        return;
    currentPhase = Phase::waiting;
    scheduleNext(nowMs);
    changes.connection = true;
}

void ClientSession::attemptAbandoned(double nowMs)
{
    // Cut short by a new request, not by the host: whatever comes next decides.
    if (currentPhase != Phase::connecting)
        return;
    currentPhase = Phase::waiting;
    nextAttemptAt = nowMs;
}

void ClientSession::connectionOpened(double nowMs)
{
    if (currentPhase != Phase::connecting)
        return;
    currentPhase = Phase::connected;
    openedAt = nowMs;
    hostReady = listReceived = hostSpoke = false;
    lastErrorAt.reset();
    lastRequest.reset();
    received.clear();
    out.clear();
    clearChannels();
    changes.connection = true;

    const auto hello = FrameCodec::makeHelloPayload();
    appendFrame(FrameType::Hello, hello.getData(), hello.getSize());
    if (wantedChannelId.isNotEmpty())
        selectPending = true;
    if (selectPending)
    {
        sendSelect(wantedChannelId);
        selectPending = false;
    }
}

void ClientSession::connectionLost(Failure, double nowMs)
{
    if (currentPhase != Phase::connected)
        return;
    const bool lastedWell = hostReady && nowMs - openedAt >= healthyConnectionMs;
    const bool hostComplained = lastErrorAt && nowMs - *lastErrorAt <= errorBeforeCloseMs;
    endConnection();
    clearChannels();
    currentPhase = Phase::waiting;

    // A host that said why it closed is not pressed again soon; a link that worked for a while
    // and broke is most likely back quickly.
    if (hostComplained)
        schedule.skipToLongest();
    else if (lastedWell)
        schedule.reset();
    scheduleNext(nowMs);
}

void ClientSession::tick(double nowMs)
{
    if (const auto due = nextTimerMs(); due && nowMs >= *due)
        connectionLost(Failure::hostSilent, nowMs);
}

std::optional<double> ClientSession::nextTimerMs() const
{
    // Keepalive cannot tell a silent host from a working one: the kernel answers for it.
    if (currentPhase == Phase::connected && !hostSpoke)
        return openedAt + handshakeTimeoutMs;
    return std::nullopt;
}

//==============================================================================
bool ClientSession::receive(const void* data, std::size_t size, double nowMs)
{
    if (currentPhase != Phase::connected)
        return true;
    received.append(data, size);

    std::size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    for (;;)
    {
        const auto result =
            FrameCodec::extractFrame(received.data(), received.size(), offset, frame);
        if (result == FrameCodec::ExtractResult::NeedMoreBytes)
            break;
        if (result == FrameCodec::ExtractResult::ProtocolError)
        {
            connectionLost(Failure::protocolError, nowMs);
            return false;
        }
        // The payload points into the receive buffer, which frame handling never touches.
        hostSpoke = true; // of any type: an unknown one is still a host speaking the protocol
        handleFrame(frame.type, frame.payload, frame.payloadSize, nowMs);
    }
    // Only whole frames are cut off, so a large frame still arriving is never moved around.
    received.consume(offset);
    return true;
}

void ClientSession::handleFrame(FrameType type, const std::uint8_t* payload, std::size_t size,
                                double nowMs)
{
    switch (type)
    {
    case FrameType::Ready:
        hostReady = true;
        // Before any list there is nothing to hold the wanted channel against.
        if (listReceived)
            reconcileSelection();
        changes.connection = true;
        break;
    case FrameType::ChannelList:
        channelList = FrameCodec::parseChannelList(payload, size);
        hostReady = listReceived = true;
        reconcileSelection();
        changes.channels = true;
        changes.connection = true;
        break;
    case FrameType::SelectResult:
        if (FrameCodec::isJsonObject(payload, size))
            changes.connection = true;
        break;
    case FrameType::Error:
        lastErrorAt = nowMs;
        changes.connection = true;
        break;
    case FrameType::Ping:
        appendFrame(FrameType::Pong, nullptr, 0);
        break;
    default:
        break;
    }
}

void ClientSession::reconcileSelection()
{
    if (wantedChannelId.isEmpty())
        return;
    for (const auto& channel : channelList)
    {
        const auto id = juce::String::fromUTF8(channel.id.c_str());
        if (id.equalsIgnoreCase(wantedChannelId))
        {
            wantedChannelId = id; // the host's spelling from now on
            sendSelect(id);
            return;
        }
    }
    // The host does not offer the channel (now): ask for none, once, and keep the wish so that a
    // later list that has it again selects it again.
    if (!lastRequest.has_value() || lastRequest->isNotEmpty())
        sendSelect({});
}

void ClientSession::appendAudio(const FrameCodec::AudioHeader& header, const std::uint8_t* packet,
                                std::size_t size)
{
    if (currentPhase == Phase::connected)
        FrameCodec::appendAudioFrame(out, header, packet, size);
}

//==============================================================================
ClientSession::Changes ClientSession::takeChanges() noexcept
{
    const auto taken = changes;
    changes = {};
    return taken;
}

void ClientSession::sendSelect(const juce::String& id)
{
    const auto payload = FrameCodec::makeSelectChannelPayload(id);
    appendFrame(FrameType::SelectChannel, payload.getData(), payload.getSize());
    lastRequest = id;
}

void ClientSession::appendFrame(FrameType type, const void* payload, std::size_t size)
{
    FrameCodec::appendFrame(out, type, payload, size);
}

void ClientSession::endConnection()
{
    if (currentPhase == Phase::connected || currentPhase == Phase::connecting)
    {
        currentPhase = Phase::waiting;
        changes.connection = true;
    }
    received.clear();
    out.clear();
    lastRequest.reset();
}

void ClientSession::clearChannels()
{
    if (channelList.empty())
        return;
    channelList.clear();
    changes.channels = true;
}

void ClientSession::scheduleNext(double nowMs)
{
    nextAttemptAt = nowMs + schedule.nextDelayMs();
}

} // namespace tessarin::ombrant
