/*
 * Implements DnsSdApi with the DNS-SD functions from dnsapi.dll, which are loaded once for the
 * whole process. browse() and resolve() start system queries and hand each one a heap Context that
 * refers to the shared state only weakly. The system's threads run browseReply and resolveReply,
 * which turn results into Reply objects, queue them under Shared's mutex and signal the
 * WakeSignal. wait() polls that signal together with the caller's descriptors, takes the whole
 * queue and runs the handlers on the caller's thread. A resolve also stores the host's addresses
 * by host name, and lookupAddresses answers only from that store or from numeric text.
 */
#include "link/WindowsDnsSd.h"

#include "link/LibraryFunction.h"
#include "link/NumericAddress.h"

#include <windns.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

namespace
{
// Returned by the start calls when the query runs; not named by mingw's headers.
constexpr DNS_STATUS requestPending = 9506;

using BrowseFn = DNS_STATUS(WINAPI*)(PDNS_SERVICE_BROWSE_REQUEST, PDNS_SERVICE_CANCEL);
using CancelFn = DNS_STATUS(WINAPI*)(PDNS_SERVICE_CANCEL);
using ResolveFn = DNS_STATUS(WINAPI*)(PDNS_SERVICE_RESOLVE_REQUEST, PDNS_SERVICE_CANCEL);
using FreeInstanceFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using FreeRecordsFn = VOID(WINAPI*)(PDNS_RECORD, DNS_FREE_TYPE);

// A set of the six entry points; complete() is true only when all six were found.
struct Calls
{
    BrowseFn browse = nullptr;
    CancelFn browseCancel = nullptr;
    ResolveFn resolve = nullptr;
    CancelFn resolveCancel = nullptr;
    FreeInstanceFn freeInstance = nullptr;
    FreeRecordsFn freeRecords = nullptr;

    bool complete() const
    {
        return browse && browseCancel && resolve && resolveCancel && freeInstance && freeRecords;
    }
};

const Calls& calls()
{
    // The static is initialised once, even when several threads call at the same time. If any
    // function is missing, every pointer is null, so isAvailable() is false. The DLL handle is not
    // freed here, so the pointers stay valid.
    static const Calls loaded = []
    {
        Calls c;
        if (const HMODULE dll = ::LoadLibraryW(L"dnsapi.dll"))
        {
            loadFunction(dll, c.browse, "DnsServiceBrowse");
            loadFunction(dll, c.browseCancel, "DnsServiceBrowseCancel");
            loadFunction(dll, c.resolve, "DnsServiceResolve");
            loadFunction(dll, c.resolveCancel, "DnsServiceResolveCancel");
            loadFunction(dll, c.freeInstance, "DnsServiceFreeInstance");
            loadFunction(dll, c.freeRecords, "DnsRecordListFree");
        }
        return c.complete() ? c : Calls{};
    }();
    return loaded;
}

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    // The first call only measures. A failure gives 0 and therefore an empty string.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out((std::size_t)std::max(n, 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n);
    return out;
}

std::string utf8(const wchar_t* text)
{
    if (text == nullptr || *text == 0)
        return {};
    // A length of -1 makes n count the terminator: L"Ab" gives 3, and the resize leaves "Ab". With
    // max(n, 1), a failed conversion (n = 0) still leaves one character to drop, giving an empty
    // string.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out((std::size_t)std::max(n, 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1); // the terminator
    return out;
}

std::string addressText(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, const_cast<void*>(address), text, sizeof(text)) != nullptr ? text
                                                                                          : "";
}

// "Studio._tsombrant._tcp.local" is the instance "Studio" of the type; case does not matter.
bool instanceOf(const std::string& full, const std::string& suffix, std::string& name)
{
    // Requiring full to be longer than suffix means a name that is only the suffix yields no
    // instance. For suffix "._tsombrant._tcp.local", the text "Studio._tsombrant._tcp.local"
    // yields the name "Studio".
    if (full.size() <= suffix.size())
        return false;
    const auto tail = full.substr(full.size() - suffix.size());
    if (!std::equal(tail.begin(), tail.end(), suffix.begin(), suffix.end(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return false;
    name = full.substr(0, full.size() - suffix.size());
    return !name.empty();
}
} // namespace

// A reply from the system's threads, waiting for wait().
struct Reply
{
    // The operation id is how wait() finds the handler for a reply; resolved marks a reply that
    // carries a resolve answer.
    DnsSdApi::Operation operation = 0;
    std::vector<DnsSdApi::BrowseEvent> browse;
    bool resolved = false;
    DnsSdApi::ResolveAnswer resolve;
    std::vector<std::string> addresses; // for a lookup
};

struct WindowsDnsSd::Shared
{
    // Guards both replies and addresses, which the system's threads write and the caller's thread
    // reads.
    std::mutex mutex;
    std::deque<Reply> replies;
    std::map<std::string, std::vector<std::string>> addresses; // by host name, from resolves
    WakeSignal wake;

    void post(Reply reply)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            replies.push_back(std::move(reply));
        }
        // The signal comes after the lock is released, so the woken thread does not block on the
        // mutex.
        wake.signal();
    }
};

namespace
{
// The context the system calls back with. It names the backend weakly: a reply may still come
// after the backend is gone. A resolve's context goes with its one completion; a browse's with
// the reply that reports its cancellation, or with the process.
struct Context
{
    std::weak_ptr<WindowsDnsSd::Shared> shared;
    DnsSdApi::Operation operation = 0;
    std::string suffix; // ".<type>.local", for a browse
};

VOID WINAPI browseReply(DWORD status, PVOID context, PDNS_RECORD records)
{
    // A failing status puts a single failed event ahead of any PTR records in the same reply.
    auto* ctx = static_cast<Context*>(context);
    Reply reply;
    reply.operation = ctx->operation;
    if (status != ERROR_SUCCESS)
    {
        DnsSdApi::BrowseEvent failed;
        failed.kind = DnsSdApi::BrowseEvent::Kind::failed;
        reply.browse.push_back(failed);
    }
    // The records are read as the wide-character variant because the instance names are taken from
    // pNameHost as UTF-16.
    for (auto* r = reinterpret_cast<DNS_RECORDW*>(records); r != nullptr; r = r->pNext)
    {
        if (r->wType != DNS_TYPE_PTR)
            continue;
        DnsSdApi::BrowseEvent event;
        if (!instanceOf(utf8(r->Data.PTR.pNameHost), ctx->suffix, event.name))
            continue;
        // A record that lives no longer is the service saying goodbye.
        event.kind = r->dwTtl == 0 ? DnsSdApi::BrowseEvent::Kind::removed
                                   : DnsSdApi::BrowseEvent::Kind::added;
        // Every query is built under ".local", so the domain is fixed.
        event.domain = "local.";
        reply.browse.push_back(event);
    }
    if (records != nullptr)
        calls().freeRecords(records, DnsFreeRecordList);
    // ERROR_CANCELLED is the browse's final callback. Its reply is dropped, because cancel() has
    // already retired the operation, and the context is freed because nothing will call with it
    // again.
    const bool last = status == ERROR_CANCELLED;
    if (auto shared = ctx->shared.lock(); shared && !reply.browse.empty() && !last)
        shared->post(std::move(reply));
    if (last)
        delete ctx;
}

VOID WINAPI resolveReply(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance)
{
    auto* ctx = static_cast<Context*>(context);
    Reply reply;
    reply.operation = ctx->operation;
    reply.resolved = true;
    std::vector<std::string> found;
    if (status == ERROR_SUCCESS && instance != nullptr)
    {
        // The answer counts as ok only with a host name. The port is used as the system gives it.
        reply.resolve.ok = instance->pszHostName != nullptr;
        reply.resolve.hostTarget = utf8(instance->pszHostName);
        reply.resolve.port = instance->wPort;
        if (instance->ip4Address != nullptr)
            found.push_back(addressText(AF_INET, instance->ip4Address));
        if (instance->ip6Address != nullptr)
            found.push_back(addressText(AF_INET6, instance->ip6Address));
    }
    if (instance != nullptr)
        calls().freeInstance(instance);
    if (auto shared = ctx->shared.lock())
    {
        // The addresses are stored before the reply is posted, so a lookupAddresses call made from
        // the resolve handler already finds them.
        if (!found.empty() && !reply.resolve.hostTarget.empty())
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->addresses[reply.resolve.hostTarget] = found;
        }
        if (status != ERROR_CANCELLED)
            shared->post(std::move(reply));
    }
    delete ctx; // a resolve completes exactly once
}
} // namespace

struct WindowsDnsSd::Op : DnsSdOperation
{
    using DnsSdOperation::DnsSdOperation;
    // Filled in by the start call, and needed later to cancel the same query.
    DNS_SERVICE_CANCEL cancel{};
    bool running = false; // the system holds a query to cancel
};

WindowsDnsSd::WindowsDnsSd() : shared(std::make_shared<Shared>()) {}

WindowsDnsSd::~WindowsDnsSd()
{
    // Cancelling lets each browse's final ERROR_CANCELLED callback free its context. Once shared
    // is released, callbacks that arrive later find their weak reference empty and post nothing.
    for (const auto& [id, op] : operations.all())
        if (op->running)
            (op->kind == Op::Kind::browse ? calls().browseCancel
                                          : calls().resolveCancel)(&op->cancel);
}

bool WindowsDnsSd::isAvailable()
{
    return calls().complete();
}

DnsSdApi::Operation WindowsDnsSd::browse(const std::string& serviceType, BrowseHandler handler)
{
    if (!handler || serviceType.empty() || !isAvailable())
        return 0;
    auto op = std::make_unique<Op>(Op::Kind::browse);
    op->onBrowse = std::move(handler);
    // raw is kept because op is moved into operations, while the start call still needs the Op's
    // cancel field.
    auto* raw = op.get();
    const auto id = operations.add(std::move(op));

    // For type "_tsombrant._tcp", the query is "_tsombrant._tcp.local" and the suffix checked in
    // replies is "._tsombrant._tcp.local".
    auto* context = new Context{shared, id, "." + serviceType + ".local"};
    const auto query = wide(serviceType + ".local");
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = query.c_str();
    request.pBrowseCallback = &browseReply;
    request.pQueryContext = context;
    // Any status other than pending means no callback will come, so the context and the operation
    // are released here.
    if (calls().browse(&request, &raw->cancel) != requestPending)
    {
        delete context;
        operations.retire(id);
        return 0;
    }
    raw->running = true;
    return id;
}

DnsSdApi::Operation WindowsDnsSd::resolve(const std::string& name, const std::string& serviceType,
                                          const std::string&, ResolveHandler handler)
{
    if (!handler || name.empty() || serviceType.empty() || !isAvailable())
        return 0;
    auto op = std::make_unique<Op>(Op::Kind::resolve);
    op->onResolve = std::move(handler);
    auto* raw = op.get();
    const auto id = operations.add(std::move(op));

    auto* context = new Context{shared, id, {}};
    // The domain argument is not used: the query is always "<name>.<type>.local", such as
    // "Studio._tsombrant._tcp.local".
    const auto query = wide(name + "." + serviceType + ".local");
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = const_cast<PWSTR>(query.c_str());
    request.pResolveCompletionCallback = &resolveReply;
    request.pQueryContext = context;
    if (calls().resolve(&request, &raw->cancel) != requestPending)
    {
        delete context;
        operations.retire(id);
        return 0;
    }
    raw->running = true;
    return id;
}

DnsSdApi::Operation WindowsDnsSd::lookupAddresses(const std::string& hostName,
                                                  AddressHandler handler)
{
    if (!handler || hostName.empty())
        return 0;
    // Numeric text needs no query and goes to operations.addLiteral, whose deliverLiterals runs
    // inside wait().
    if (isNumericAddress(hostName))
        return operations.addLiteral(hostName, std::move(handler));
    // The resolve brought the host's addresses along; there is nothing more to ask for.
    std::vector<std::string> known;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        const auto found = shared->addresses.find(hostName);
        if (found != shared->addresses.end())
            known = found->second;
    }
    // A host no earlier resolve has reported gets 0, and no query is started for it.
    if (known.empty())
        return 0;
    auto op = std::make_unique<Op>(Op::Kind::lookup);
    op->onAddress = std::move(handler);
    const auto id = operations.add(std::move(op));
    Reply reply;
    reply.operation = id;
    reply.addresses = std::move(known);
    // The answer is posted rather than delivered here, so the handler runs inside wait() like
    // every other backend's.
    shared->post(std::move(reply));
    return id;
}

void WindowsDnsSd::cancel(Operation operation)
{
    // The system query is cancelled only while it is still running. The operation is retired
    // either way, and wait() skips any queued reply whose operation find() no longer returns or
    // that has ended.
    if (auto* op = operations.find(operation); op != nullptr && op->running)
    {
        (op->kind == Op::Kind::browse ? calls().browseCancel : calls().resolveCancel)(&op->cancel);
        op->running = false;
    }
    operations.retire(operation);
}

void WindowsDnsSd::wait(int timeoutMs, ExtraFd* extra, std::size_t extraCount)
{
    // The wake handle comes first, so extra[i] corresponds to fds[i + 1].
    std::vector<pollfd> fds{{shared->wake.fd(), POLLIN, 0}};
    for (std::size_t i = 0; i < extraCount; ++i)
        fds.push_back({extra[i].fd, POLLIN, 0});
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        queued = !shared->replies.empty();
    }
    // Replies already queued make the poll return at once. A negative timeout becomes 0, so it
    // means no wait, not an endless one.
    const int timeout = queued ? 0 : std::max(timeoutMs, 0);
    const bool polled = pollSockets(fds.data(), (PollCount)fds.size(), timeout) >= 0;
    for (std::size_t i = 0; i < extraCount; ++i)
        extra[i].ready = polled && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;

    std::deque<Reply> due;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // consume() and the swap happen under one lock. A reply pushed before that lock is taken
        // goes into due. A reply pushed afterwards signals again, so the next wait still wakes and
        // finds it in the queue.
        shared->wake.consume();
        due.swap(shared->replies);
    }
    operations.beginDispatch();
    operations.deliverLiterals();
    for (auto& reply : due)
    {
        auto* op = operations.find(reply.operation);
        if (op == nullptr || op->ended)
            continue;
        switch (op->kind)
        {
        case Op::Kind::browse:
            for (const auto& event : reply.browse)
                if (!op->ended)
                    op->onBrowse(event);
            break;
        case Op::Kind::resolve:
            // Cleared before the handler runs, so a cancel() made from inside it does not cancel a
            // query that has already completed.
            op->running = false;
            op->onResolve(reply.resolve);
            operations.retire(op->id);
            break;
        case Op::Kind::lookup:
            for (const auto& address : reply.addresses)
                op->onAddress({address, false});
            // After each address comes one final call with empty text and true, marking the end of
            // the list.
            op->onAddress({{}, true});
            operations.retire(op->id);
            break;
        }
    }
    operations.endDispatch();
}
} // namespace tessarin::ombrant
