#pragma once

#include "link/DnsSdApi.h"
#include "link/DnsSdOperations.h"

namespace tessarin::ombrant
{

// DnsSdApi over dns_sd.h: the system daemon on macOS, Bonjour's dnssd.dll on Windows. Each
// operation holds one DNSServiceRef (two for an address lookup), each with its own descriptor that
// wait() polls.
class BonjourDnsSd final : public DnsSdApi
{
public:
    BonjourDnsSd();
    ~BonjourDnsSd() override;

    // False where the library cannot be had (Windows without Bonjour): then every operation
    // fails to start and nothing is ever listed.
    static bool isAvailable();

    Operation browse(const std::string& serviceType, BrowseHandler handler) override;
    Operation resolve(const std::string& name, const std::string& serviceType,
                      const std::string& domain, ResolveHandler handler) override;
    Operation lookupAddresses(const std::string& hostName, AddressHandler handler) override;
    void cancel(Operation operation) override;
    void wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount) override;

private:
    struct Op;
    struct Query;
    struct Replies;

    // Takes the operation into service if each of its references was made and has a descriptor.
    Operation add(std::unique_ptr<Op> op);
    void processFailed(Op& op, Query& query);
    void queryAnswered(Op& op, Query& query, bool failed);
    bool finishQuietLookups();
    int msUntilNextQuietLookup() const;

    DnsSdOperations<Op> operations;
    std::uint64_t handlerCalls = 0;

    BonjourDnsSd(const BonjourDnsSd&) = delete;
    BonjourDnsSd& operator=(const BonjourDnsSd&) = delete;
};
} // namespace tessarin::ombrant
