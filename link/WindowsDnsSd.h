#pragma once

#include "link/DnsSdApi.h"
#include "link/DnsSdOperations.h"
#include "link/WakeSignal.h"

#include <memory>

namespace tessarin::ombrant
{

// DnsSdApi over the DNS-SD functions of Windows 10 (1809 and later) in dnsapi.dll, looked up at
// run time so that the plug-in still loads where they are missing. Their replies arrive on the
// system's threads; they are queued and handed to the handlers inside wait(), on the caller's
// thread, like every other backend's.
class WindowsDnsSd final : public DnsSdApi
{
public:
    WindowsDnsSd();
    ~WindowsDnsSd() override;

    // False where dnsapi.dll lacks the functions (older Windows, Wine).
    static bool isAvailable();

    Operation browse(const std::string& serviceType, BrowseHandler handler) override;
    Operation resolve(const std::string& name, const std::string& serviceType,
                      const std::string& domain, ResolveHandler handler) override;
    Operation lookupAddresses(const std::string& hostName, AddressHandler handler) override;
    void cancel(Operation operation) override;
    void wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount) override;

    struct Shared; // what the system's threads and this backend both reach

private:
    struct Op;

    std::shared_ptr<Shared> shared;
    DnsSdOperations<Op> operations;

    WindowsDnsSd(const WindowsDnsSd&) = delete;
    WindowsDnsSd& operator=(const WindowsDnsSd&) = delete;
};
} // namespace tessarin::ombrant
