#include "link/OmbrantClient.h"

#include "link/FrameCodec.h"
#include "link/SocketSend.h"
#include "link/WakeSignal.h"

#include <juce_events/juce_events.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

namespace
{
constexpr const char* serviceType = "_tsombrant._tcp";
constexpr double resolveTimeoutMs = 3000.0;
constexpr double connectTimeoutMs = 3000.0;
// Every blocking wait on the worker is cut into slices of this length so a stop request is
// honoured within one slice.
constexpr int sliceMs = 100;
// Bytes taken from the socket in one pass before the worker goes on to its other duties.
constexpr size_t maxReceivePerPass = 1 << 20;

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Waits for one descriptor to become readable; true when it is. poll() rather than select():
// a DAW can hold more descriptors than an fd_set has room for.
bool waitReadable(int fd, int timeoutMs)
{
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool isIPv4Literal(const std::string& host)
{
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

struct ResolveResult
{
    std::string host;
    std::uint16_t port = 0;
    bool finished = false;
    bool resolved = false;
};

void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                            const char*, const char* hostTarget, uint16_t port, uint16_t,
                            const unsigned char*, void* context)
{
    auto& result = *static_cast<ResolveResult*>(context);
    if (result.finished)
        return;
    if (error == kDNSServiceErr_NoError && hostTarget != nullptr)
    {
        result.host = hostTarget;
        result.port = ntohs(port);
        result.resolved = true;
    }
    result.finished = true;
}

struct AddressResult
{
    std::string address;
    bool finished = false;
};

void DNSSD_API addressReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                            DNSServiceErrorType error, const char*, uint16_t rrType, uint16_t,
                            uint16_t length, const void* data, uint32_t, void* context)
{
    auto& result = *static_cast<AddressResult*>(context);
    if (result.finished)
        return;
    if (error != kDNSServiceErr_NoError)
    {
        result.finished = true;
        return;
    }
    if ((flags & kDNSServiceFlagsAdd) == 0 || rrType != kDNSServiceType_A || length != 4 ||
        data == nullptr)
        return; // wait for a usable answer
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, data, text, sizeof(text)) != nullptr)
        result.address = text;
    result.finished = true;
}
} // namespace

OmbrantClient::OmbrantClient() : OmbrantClient(DnsSdApi::system()) {}

OmbrantClient::OmbrantClient(DnsSdApi& api) : juce::Thread("TessarinOmbrantClient"), dnsSd(api)
{
    // Room for a full queue plus the arrival that evicts, so the audio thread never reallocates.
    frameQueue.reserve(maxQueuedFrames + 1);
    spareStorage.reserve(2 * maxQueuedFrames + spareStorageTarget + 2);
    while (spareStorage.size() < spareStorageTarget)
    {
        spareStorage.emplace_back();
        spareStorage.back().reserve(payloadCapacity);
    }
}

OmbrantClient::~OmbrantClient()
{
    alive->store(false);
    disconnect();
    signalThreadShouldExit();
    frameWake.signal(); // out of its poll at once rather than after up to 60 ms
    // Every wait on the worker is sliced, so it ends well within this; the loop is a backstop
    // that never lets the thread be killed while it holds sockets or DNS-SD references.
    stopThread(2000);
    while (isThreadRunning())
        stopThread(1000);
}

//==============================================================================
void OmbrantClient::startBrowsing()
{
    notifyConnectionChanged();
    if (!isThreadRunning())
        startThread(juce::Thread::Priority::normal);
}

void OmbrantClient::connectToHost(const DiscoveredHost& host)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        pendingHost = host;
        connectPending = true;
        disconnectPending = false;
    }
    notifyConnectionChanged();
    if (!isThreadRunning())
        startThread(juce::Thread::Priority::normal);
    frameWake.signal(); // picked up at once rather than after the current poll
}

void OmbrantClient::disconnect()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connectPending = false;
        disconnectPending = true;
    }
    frameWake.signal();
}

bool OmbrantClient::isConnected() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return connected;
}

std::vector<DiscoveredHost> OmbrantClient::getHosts() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return hosts;
}

std::vector<ChannelInfo> OmbrantClient::getChannels() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return channels;
}

void OmbrantClient::selectChannel(const juce::String& channelId)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    pendingChannelId = channelId;
    wantedChannelId = channelId;
    selectPending = true;
    frameWake.signal();
}

void OmbrantClient::setSavedHostName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    savedHostName = name;
}

void OmbrantClient::queueAudioFrame(OpusQueuedFrame&& frame)
{
    {
        std::lock_guard<std::mutex> lock(frameQueueMutex);
        if (frameQueue.size() >= maxQueuedFrames)
        {
            // The oldest frame is never sent; its storage goes back to the pool instead of
            // being freed on this thread.
            auto evicted = std::move(frameQueue.front().payload);
            frameQueue.erase(frameQueue.begin());
            if (spareStorage.size() < spareStorage.capacity())
                spareStorage.push_back(std::move(evicted));
        }
        frameQueue.push_back(std::move(frame));

        frame.payload.clear();
        if (!spareStorage.empty())
        {
            frame.payload = std::move(spareStorage.back());
            spareStorage.pop_back();
            frame.payload.clear();
        }
    }
    // After the lock: the worker wakes to send at once instead of at the end of its poll.
    frameWake.signal();
}

bool OmbrantClient::takeSpareStorage(std::vector<std::uint8_t>& storage)
{
    std::lock_guard<std::mutex> lock(frameQueueMutex);
    if (spareStorage.empty())
        return false;
    storage.swap(spareStorage.back());
    spareStorage.pop_back();
    storage.clear();
    return true;
}

void OmbrantClient::drainFrameQueue(std::vector<OpusQueuedFrame>& into)
{
    into.clear();
    std::lock_guard<std::mutex> lock(frameQueueMutex);
    frameQueue.swap(into);
}

void OmbrantClient::recycleStorage(std::vector<OpusQueuedFrame>& sent)
{
    // Allocation happens here, on the worker, never on the audio thread.
    std::vector<std::vector<std::uint8_t>> fresh;
    {
        std::lock_guard<std::mutex> lock(frameQueueMutex);
        for (auto& frame : sent)
            if (frame.payload.capacity() >= payloadCapacity &&
                spareStorage.size() < spareStorage.capacity())
                spareStorage.push_back(std::move(frame.payload));
        if (spareStorage.size() < spareStorageTarget)
            fresh.resize(spareStorageTarget - spareStorage.size());
    }
    sent.clear();
    if (fresh.empty())
        return;
    for (auto& storage : fresh)
        storage.reserve(payloadCapacity);
    std::lock_guard<std::mutex> lock(frameQueueMutex);
    for (auto& storage : fresh)
        if (spareStorage.size() < spareStorage.capacity())
            spareStorage.push_back(std::move(storage));
}

//==============================================================================
void OmbrantClient::run()
{
    DNSServiceRef browseRef = nullptr;
    if (dnsSd.browse(&browseRef, serviceType, &OmbrantClient::browseReply, this) !=
            kDNSServiceErr_NoError ||
        browseRef == nullptr)
    {
        browseRef = nullptr;
        notifyConnectionChanged();
    }

    // Kept across passes: its capacity is swapped into the frame queue on each drain.
    std::vector<OpusQueuedFrame> batch;
    batch.reserve(maxQueuedFrames + 1);

    while (!threadShouldExit())
    {
        waitForWork(browseRef);

        DiscoveredHost target;
        bool connectTaken = false;
        bool disconnectTaken = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (connectPending)
            {
                target = pendingHost;
                connectPending = false;
                connectTaken = true;
            }
            if (disconnectPending)
            {
                disconnectPending = false;
                disconnectTaken = true;
            }
        }
        if (disconnectTaken && socket != nullptr)
            markDisconnected();

        if (connectTaken)
            connectStep(target);

        if (socket != nullptr)
            connectedWork(batch);

        pause();
    }

    if (browseRef != nullptr)
        dnsSd.deallocate(browseRef);
    if (socket != nullptr)
    {
        socket->close();
        socket.reset();
    }
}

void OmbrantClient::waitForWork(DNSServiceRef browseRef)
{
    // Up to 50 ms for discovery traffic (none without a browse), cut short by a queued frame,
    // a request, or bytes from the host (so a Ping or a large frame is taken in at once).
    const int dnsFd = browseRef != nullptr ? dnsSd.sockFd(browseRef) : -1;
    pollfd entries[3];
    nfds_t count = 0;
    for (int fd : {dnsFd, frameWake.fd(), socket != nullptr ? socket->getRawSocketHandle() : -1})
        if (fd >= 0)
            entries[count++] = {fd, POLLIN, 0};
    if (count == 0 || ::poll(entries, count, dnsFd >= 0 ? 50 : 0) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i)
    {
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        if (entries[i].fd == frameWake.fd())
            frameWake.consume();
        else if (entries[i].fd == dnsFd)
            dnsSd.processResult(browseRef);
    }
}

void OmbrantClient::pause()
{
    // The pass's closing 10 ms wait also ends when a frame is queued; the signal is left set so
    // the next pass's first wait returns at once and sends it.
    if (frameWake.fd() < 0)
        wait(10);
    else
        waitReadable(frameWake.fd(), 10);
}

void DNSSD_API OmbrantClient::browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                          DNSServiceErrorType error, const char* serviceName,
                                          const char*, const char* replyDomain, void* context)
{
    if (error != kDNSServiceErr_NoError || serviceName == nullptr)
        return;

    auto& self = *static_cast<OmbrantClient*>(context);
    DiscoveredHost entry;
    entry.name = serviceName;
    if (replyDomain != nullptr && replyDomain[0] != '\0')
        entry.domain = replyDomain;

    bool reconnect = false;
    {
        std::lock_guard<std::mutex> lock(self.stateMutex);
        if ((flags & kDNSServiceFlagsAdd) != 0)
        {
            auto existing = std::find_if(self.hosts.begin(), self.hosts.end(),
                                         [&](const auto& h) { return h.name == entry.name; });
            if (existing != self.hosts.end())
                existing->domain = entry.domain;
            else
                self.hosts.push_back(entry);

            // A project restored before its host was discovered, or a host that came back.
            if (!self.savedHostName.empty() && entry.name == self.savedHostName &&
                !self.connected && !self.connectPending && self.socket == nullptr)
            {
                self.pendingHost = entry; // the listed entry now holds exactly these fields
                self.connectPending = true;
                self.disconnectPending = false;
                reconnect = true;
            }
        }
        else
        {
            self.hosts.erase(std::remove_if(self.hosts.begin(), self.hosts.end(),
                                            [&](const auto& h) { return h.name == entry.name; }),
                             self.hosts.end());
        }
    }
    self.notifyHostsChanged();
    if (reconnect)
        self.notifyConnectionChanged();
}

//==============================================================================
bool OmbrantClient::waitForReply(DNSServiceRef ref, const bool& finished, double deadline)
{
    while (!finished)
    {
        if (threadShouldExit() || nowMs() >= deadline)
            return false;
        const int fd = dnsSd.sockFd(ref);
        if (fd < 0)
            return false;
        const int slice = (int)std::min<double>(sliceMs, std::max(1.0, deadline - nowMs()));
        if (waitReadable(fd, slice) && dnsSd.processResult(ref) != kDNSServiceErr_NoError &&
            !finished)
            return false;
    }
    return true;
}

bool OmbrantClient::resolveHost(DiscoveredHost& target)
{
    ResolveResult result;
    DNSServiceRef ref = nullptr;
    const char* domain = target.domain.empty() ? "local." : target.domain.c_str();
    if (dnsSd.resolve(&ref, target.name.c_str(), serviceType, domain, &resolveReply, &result) !=
            kDNSServiceErr_NoError ||
        ref == nullptr)
        return false;

    waitForReply(ref, result.finished, nowMs() + resolveTimeoutMs);
    dnsSd.deallocate(ref);

    if (!result.resolved || result.host.empty() || result.port == 0)
        return false;
    target.host = result.host;
    target.port = result.port;
    return true;
}

bool OmbrantClient::lookupAddress(const std::string& hostTarget, std::string& address,
                                  double deadline)
{
    if (isIPv4Literal(hostTarget))
    {
        address = hostTarget;
        return true;
    }
    // The system resolver cannot be abandoned and blocks for seconds on an unknown .local.
    // name; an address query over DNS-SD can.
    AddressResult result;
    DNSServiceRef ref = nullptr;
    if (dnsSd.queryRecord(&ref, hostTarget.c_str(), kDNSServiceType_A, &addressReply, &result) !=
            kDNSServiceErr_NoError ||
        ref == nullptr)
        return false;
    waitForReply(ref, result.finished, deadline);
    dnsSd.deallocate(ref);
    address = result.address;
    return !address.empty();
}

bool OmbrantClient::connectSocket(const std::string& address, std::uint16_t port, double deadline)
{
    socket = std::make_unique<juce::StreamingSocket>();
    while (!threadShouldExit())
    {
        const double remaining = deadline - nowMs();
        if (remaining <= 0.0)
            break;
        const int slice = (int)std::min<double>(sliceMs, std::max(1.0, remaining));
        const double started = nowMs();
        if (socket->connect(address, port, slice))
        {
            tessarin::ombrant::suppressSigPipe(socket->getRawSocketHandle());
            return true;
        }
        // A refusal or an unreachable network fails at once; only a slice that ran out means the
        // handshake is still under way and deserves another attempt.
        if (nowMs() - started < slice * 0.8)
            break;
    }
    socket.reset();
    return false;
}

void OmbrantClient::connectStep(DiscoveredHost target)
{
    if (socket != nullptr)
    {
        socket->close();
        socket.reset();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connected = false;
    }
    notifyConnectionChanged();

    if (!resolveHost(target))
    {
        notifyConnectionChanged();
        return;
    }

    const double deadline = nowMs() + connectTimeoutMs;
    std::string address;
    if (!lookupAddress(target.host, address, deadline) ||
        !connectSocket(address, target.port, deadline))
    {
        notifyConnectionChanged();
        return;
    }

    clearReceived();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connected = true;
        channels.clear();
        if (wantedChannelId.isNotEmpty())
        {
            pendingChannelId = wantedChannelId;
            selectPending = true;
        }
    }
    notifyChannelsChanged();
    notifyConnectionChanged();
    sendFrame(FrameType::Hello, FrameCodec::makeHelloPayload());
}

//==============================================================================
void OmbrantClient::connectedWork(std::vector<OpusQueuedFrame>& batch)
{
    if (!socket->isConnected())
    {
        markDisconnected();
        return;
    }

    juce::String selectId;
    bool sendSelect = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (selectPending)
        {
            selectId = pendingChannelId;
            selectPending = false;
            sendSelect = true;
        }
    }
    if (sendSelect)
        sendFrame(FrameType::SelectChannel, FrameCodec::makeSelectChannelPayload(selectId));

    drainFrameQueue(batch);
    for (const auto& frame : batch)
    {
        if (socket == nullptr)
            break; // the rest of the batch is dropped with the connection
        const FrameCodec::AudioHeader header{frame.sampleRate, frame.channels, frame.frameSamples,
                                             frame.sequence};
        sendFrame(FrameType::Audio,
                  FrameCodec::makeAudioPayload(header, frame.payload.data(), frame.payload.size()));
    }
    recycleStorage(batch);

    if (socket == nullptr || !socket->isConnected())
        markDisconnected();
    else
        receive();
}

void OmbrantClient::receive()
{
    // Frames are cut after every read so the buffer never holds more than one unfinished frame
    // plus one read, and a host that never stops sending cannot hold the worker in this loop.
    char buffer[4096];
    size_t takenThisPass = 0;
    while (socket != nullptr && takenThisPass < maxReceivePerPass && !threadShouldExit())
    {
        const int ready = socket->waitUntilReady(true, 0);
        if (ready == 0)
            break;
        const int n = ready < 0 ? -1 : socket->read(buffer, (int)sizeof(buffer), false);
        // Readable but nothing read: the host closed the connection or it was reset.
        if (n <= 0)
        {
            markDisconnected();
            return;
        }
        takenThisPass += (size_t)n;
        appendReceived(buffer, (size_t)n);
        if (!handleReceivedFrames())
            return;
    }

    if (socket != nullptr && !socket->isConnected())
        markDisconnected();
}

bool OmbrantClient::handleReceivedFrames()
{
    size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    while (socket != nullptr)
    {
        const auto result =
            FrameCodec::extractFrame(receiveBuffer.getData(), receivedBytes, offset, frame);
        if (result == FrameCodec::ExtractResult::NeedMoreBytes)
            break;
        if (result == FrameCodec::ExtractResult::ProtocolError)
        {
            clearReceived();
            markDisconnected();
            return false;
        }
        // The payload points into receiveBuffer, which only markDisconnected changes meanwhile.
        handleFrame(frame.type, frame.payload, frame.payloadSize);
    }
    if (socket == nullptr)
        return false;
    // Only consumed frames are cut off, so a large frame still arriving is never moved around.
    discardReceived(offset);
    return true;
}

void OmbrantClient::handleFrame(FrameType type, const std::uint8_t* payload, size_t size)
{
    switch (type)
    {
    case FrameType::Ready:
    {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            queueReselectIfNeeded();
        }
        notifyConnectionChanged();
        break;
    }
    case FrameType::ChannelList:
    {
        auto list = FrameCodec::parseChannelList(payload, size);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            channels = std::move(list);
            queueReselectIfNeeded();
        }
        notifyChannelsChanged();
        notifyConnectionChanged();
        break;
    }
    case FrameType::SelectResult:
        if (FrameCodec::isJsonObject(payload, size))
            notifyConnectionChanged();
        break;
    case FrameType::Error:
        notifyConnectionChanged();
        break;
    case FrameType::Ping:
        sendFrame(FrameType::Pong, {});
        break;
    default:
        break;
    }
}

void OmbrantClient::queueReselectIfNeeded()
{
    if (wantedChannelId.isEmpty())
        return;
    for (const auto& channel : channels)
    {
        const auto id = juce::String::fromUTF8(channel.id.c_str());
        if (id.equalsIgnoreCase(wantedChannelId))
        {
            wantedChannelId = id;
            pendingChannelId = id;
            selectPending = true;
            return;
        }
    }
    wantedChannelId.clear();
    pendingChannelId.clear();
    selectPending = true;
}

void OmbrantClient::sendFrame(FrameType type, const juce::MemoryBlock& payload)
{
    if (socket == nullptr || !socket->isConnected())
        return;
    const auto frame = FrameCodec::makeFrame(type, payload);
    if (!tessarin::ombrant::sendWithoutSignal(socket->getRawSocketHandle(), frame.getData(),
                                              frame.getSize()))
        markDisconnected();
}

void OmbrantClient::appendReceived(const void* data, size_t size)
{
    // Grown geometrically, so a frame of several MiB arriving in 4 KiB reads is not copied
    // over and over; never beyond the largest frame plus one read.
    constexpr size_t limit = 4 + FrameCodec::maxFrameLength + 4096;
    if (receivedBytes + size > receiveBuffer.getSize())
    {
        const size_t wanted =
            std::max(receivedBytes + size,
                     std::min(limit, std::max<size_t>(4096, receiveBuffer.getSize() * 2)));
        receiveBuffer.setSize(wanted, false);
    }
    receiveBuffer.copyFrom(data, (int)receivedBytes, size);
    receivedBytes += size;
    if (receiveBuffer.getSize() > receiveHighWater.load(std::memory_order_relaxed))
        receiveHighWater.store(receiveBuffer.getSize(), std::memory_order_relaxed);
}

void OmbrantClient::discardReceived(size_t consumed)
{
    if (consumed == 0)
        return;
    auto* bytes = static_cast<char*>(receiveBuffer.getData());
    std::memmove(bytes, bytes + consumed, receivedBytes - consumed);
    receivedBytes -= consumed;
    // Memory taken by one large frame is given back once it has been handled.
    if (receiveBuffer.getSize() > 65536 && receivedBytes < receiveBuffer.getSize() / 4)
        receiveBuffer.setSize(std::max<size_t>(65536, receivedBytes * 2), false);
}

void OmbrantClient::clearReceived()
{
    receiveBuffer.reset();
    receivedBytes = 0;
}

void OmbrantClient::markDisconnected()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!connected && socket == nullptr)
            return;
        connected = false;
        channels.clear();
    }
    if (socket != nullptr)
    {
        socket->close();
        socket.reset();
    }
    clearReceived();
    notifyChannelsChanged();
    notifyConnectionChanged();
}

//==============================================================================
void OmbrantClient::notifyHostsChanged()
{
    post(&OmbrantClient::onHostsChanged);
}
void OmbrantClient::notifyChannelsChanged()
{
    post(&OmbrantClient::onChannelsChanged);
}
void OmbrantClient::notifyConnectionChanged()
{
    post(&OmbrantClient::onConnectionChanged);
}

void OmbrantClient::post(std::function<void()> OmbrantClient::*hook)
{
    // Destruction runs on the message thread too, so the flag cannot change under the call.
    juce::MessageManager::callAsync(
        [this, hook, flag = alive]
        {
            if (!flag->load())
                return;
            if (auto& callback = this->*hook)
                callback();
        });
}
