#pragma once

#include "link/DnsSdApi.h"
#include "link/DnsSdOperation.h"

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessarin::ombrant
{

// A backend's running operations by id, and its lookups of numeric addresses, which need no
// daemon and are answered by the next wait().
//
// Op is the backend's DnsSdOperation. An operation retired while replies are being dispatched
// stays allocated, with `ended` set, until the dispatch is over: the reply being dispatched may be
// one of its own, and the library still holds its objects.
template <class Op> class DnsSdOperations
{
public:
    using Operation = DnsSdApi::Operation;
    using Table = std::map<Operation, std::unique_ptr<Op>>;

    // Gives the operation its id and takes it into service.
    Operation add(std::unique_ptr<Op> op)
    {
        static_assert(std::is_base_of_v<DnsSdOperation, Op>);
        op->id = ++lastOperation;
        return running.emplace(op->id, std::move(op)).first->first;
    }

    Operation addLiteral(std::string address, DnsSdApi::AddressHandler handler)
    {
        const auto id = ++lastOperation;
        literals.emplace(id, Literal{std::move(address), std::move(handler)});
        return id;
    }

    const Table& all() const { return running; }

    // Null when the operation is not running.
    Op* find(Operation operation) const
    {
        const auto found = running.find(operation);
        return found != running.end() ? found->second.get() : nullptr;
    }

    // Takes an operation out of service; unknown or 0 is ignored.
    void retire(Operation operation)
    {
        literals.erase(operation);
        const auto found = running.find(operation);
        if (found == running.end())
            return;
        found->second->ended = true;
        retired.push_back(std::move(found->second));
        running.erase(found);
        if (!dispatching)
            freeRetired();
    }

    // Retires every operation `due` picks, in id order, and then hands it to `deliver`. Returns
    // whether any was due.
    template <class Due, class Deliver> bool retireEach(Due due, Deliver deliver)
    {
        std::vector<Operation> picked;
        for (auto& [id, op] : running)
            if (due(*op))
                picked.push_back(id);
        // Each stays allocated until every handler has run, inside a dispatch or not.
        const bool wasDispatching = std::exchange(dispatching, true);
        for (const auto id : picked)
        {
            auto* op = find(id);
            if (op == nullptr)
                continue;
            retire(id);
            deliver(*op);
        }
        dispatching = wasDispatching;
        if (!dispatching)
            freeRetired();
        return !picked.empty();
    }

    // Answers each numeric-address lookup with its address, then `finished`. Returns whether any
    // was due.
    bool deliverLiterals()
    {
        if (literals.empty())
            return false;
        const auto due = std::exchange(literals, {});
        for (const auto& [id, literal] : due)
        {
            literal.onAddress({literal.address, false});
            literal.onAddress({{}, true});
        }
        return true;
    }

    void beginDispatch() { dispatching = true; }
    void endDispatch()
    {
        dispatching = false;
        freeRetired();
    }
    // Only where none of their replies can be running.
    void freeRetired() { retired.clear(); }

    // For a backend whose operations must go before the connection they were made on.
    void clear()
    {
        running.clear();
        freeRetired();
        literals.clear();
    }

private:
    struct Literal
    {
        std::string address;
        DnsSdApi::AddressHandler onAddress;
    };

    Table running;
    std::vector<std::unique_ptr<Op>> retired;
    std::map<Operation, Literal> literals;
    Operation lastOperation = 0;
    bool dispatching = false;
};
} // namespace tessarin::ombrant
