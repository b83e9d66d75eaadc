#pragma once

#include "link/DnsSdApi.h"
#include "link/DnsSdOperations.h"

struct AvahiClient;
struct AvahiSimplePoll;
struct pollfd;

namespace tessarin::ombrant
{

// DnsSdApi over avahi's own client library, driven by a poll loop that belongs to the instance
// and runs only inside wait(). The connection to the daemon is made by the first operation and
// made again by the first one after the daemon went away.
class AvahiDnsSd final : public DnsSdApi
{
public:
    AvahiDnsSd();
    ~AvahiDnsSd() override;

    Operation browse(const std::string& serviceType, BrowseHandler handler) override;
    Operation resolve(const std::string& name, const std::string& serviceType,
                      const std::string& domain, ResolveHandler handler) override;
    Operation lookupAddresses(const std::string& hostName, AddressHandler handler) override;
    void cancel(Operation operation) override;
    void wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount) override;

private:
    struct Op;
    struct Replies;

    bool connect();
    void endAll();
    int pollWith(pollfd* fds, unsigned count, int avahiTimeoutMs);

    AvahiSimplePoll* loop = nullptr;
    AvahiClient* client = nullptr;
    bool clientFailed = false;
    DnsSdOperations<Op> operations;
    std::uint64_t handlerCalls = 0;

    // What one iteration of the loop polls beyond avahi's own descriptors, and what it found.
    struct PollState
    {
        ExtraFd* extra = nullptr;
        std::size_t extraCount = 0;
        int limitMs = 0;
        bool avahiWork = false;
        bool extraReady = false;
    } pollState;

    AvahiDnsSd(const AvahiDnsSd&) = delete;
    AvahiDnsSd& operator=(const AvahiDnsSd&) = delete;
};
} // namespace tessarin::ombrant
