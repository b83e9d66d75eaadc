#pragma once

#include "link/DnsSdApi.h"

#include <map>
#include <memory>
#include <vector>

// DnsSdApi over dns_sd.h: the system daemon on macOS and Windows. Each operation holds one
// DNSServiceRef (two for an address lookup), each with its own descriptor that wait() polls.
class BonjourDnsSd final : public DnsSdApi
{
public:
    BonjourDnsSd();
    ~BonjourDnsSd() override;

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

    Operation add(std::unique_ptr<Op> op);
    // Takes an operation out of service; its references are freed once no reply is being
    // dispatched, since one of them may be the reference whose callback is running.
    void retire(Operation operation);
    void freeRetired();
    void processFailed(Op& op, Query& query);
    void queryAnswered(Op& op, Query& query, bool failed);
    bool deliverLiterals();
    bool finishQuietLookups();
    int msUntilNextQuietLookup() const;

    std::map<Operation, std::unique_ptr<Op>> operations;
    std::vector<std::unique_ptr<Op>> retired;
    Operation lastOperation = 0;
    bool waiting = false;
    std::uint64_t handlerCalls = 0;

    BonjourDnsSd(const BonjourDnsSd&) = delete;
    BonjourDnsSd& operator=(const BonjourDnsSd&) = delete;
};
