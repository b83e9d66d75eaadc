/*
 * Exercises DnsSdOperations with TrackedOp entries that log their label when destroyed, so each
 * test sees exactly when an operation's memory is released relative to dispatch, retire,
 * retireEach and literal delivery. It also checks which host strings isNumericAddress accepts.
 */
#include "link/DnsSdOperations.h"
#include "link/NumericAddress.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tessarin::ombrant;

// The operation table both real backends keep, without a daemon: what matters is when an
// operation's memory goes, since the library may still be inside one of its callbacks.

namespace
{
struct TrackedOp : DnsSdOperation
{
    TrackedOp(std::vector<int>& freedLog, int tag)
        : DnsSdOperation(Kind::browse), freed(freedLog), label(tag)
    {
    }
    // Appends the label to the shared log, which is how the tests observe each free.
    ~TrackedOp() { freed.push_back(label); }

    std::vector<int>& freed;
    const int label;
};

struct Table
{
    std::vector<int> freed;
    // Declared after freed, so at teardown the table and any operation still in it are destroyed
    // while freed still exists for their destructors to write to.
    DnsSdOperations<TrackedOp> operations;

    DnsSdApi::Operation add(int label)
    {
        return operations.add(std::make_unique<TrackedOp>(freed, label));
    }
};

std::vector<std::string> describeAnswers(const std::vector<DnsSdApi::AddressAnswer>& answers)
{
    std::vector<std::string> out;
    for (const auto& answer : answers)
        out.push_back(answer.finished ? "finished" : answer.address);
    return out;
}
} // namespace

TEST(DnsSdOperations, ARetiredOperationOutlivesTheDispatchItWasRetiredIn)
{
    Table table;
    const auto first = table.add(1);
    const auto second = table.add(2);
    auto* op = table.operations.find(first);
    ASSERT_NE(op, nullptr);

    // Inside a dispatch, retire ends the operation and hides it from find, but its memory stays
    // until endDispatch.
    table.operations.beginDispatch();
    table.operations.retire(first);
    EXPECT_TRUE(op->ended);
    EXPECT_EQ(table.operations.find(first), nullptr);
    EXPECT_TRUE(table.freed.empty()) << "freed while its reply may still be running";
    table.operations.endDispatch();
    EXPECT_EQ(table.freed, std::vector<int>{1});

    // Outside a dispatch nothing of it can be running: it goes at once.
    table.operations.retire(second);
    EXPECT_EQ(table.freed, (std::vector<int>{1, 2}));
    // Retiring an id that is already gone, or id 0, changes nothing.
    table.operations.retire(second);
    table.operations.retire(0);
    EXPECT_EQ(table.freed.size(), 2u);
}

TEST(DnsSdOperations, RetireEachHandsOverEachPickedOperationEndedButAlive)
{
    Table table;
    for (int label = 1; label <= 4; ++label)
        table.add(label);

    std::vector<int> delivered;
    // Picks labels 2 and 4. Both handlers run before either operation is freed, and retireEach
    // returns true because something was picked.
    const bool any =
        table.operations.retireEach([](const TrackedOp& op) { return op.label % 2 == 0; },
                                    [&](TrackedOp& op)
                                    {
                                        EXPECT_TRUE(op.ended);
                                        EXPECT_TRUE(table.freed.empty());
                                        delivered.push_back(op.label);
                                    });
    EXPECT_TRUE(any);
    EXPECT_EQ(delivered, (std::vector<int>{2, 4}));
    EXPECT_EQ(table.freed, (std::vector<int>{2, 4}));
    EXPECT_EQ(table.operations.all().size(), 2u);

    // With nothing picked, retireEach returns false and never calls the handler.
    EXPECT_FALSE(table.operations.retireEach([](const TrackedOp&) { return false; },
                                             [](TrackedOp&) { FAIL(); }));
}

TEST(DnsSdOperations, NumericLookupsAnswerOnceInOrderUnlessCancelled)
{
    Table table;
    std::vector<DnsSdApi::AddressAnswer> answers;
    const auto record = [&](const DnsSdApi::AddressAnswer& a) { answers.push_back(a); };
    const auto kept = table.operations.addLiteral("192.0.2.1", record);
    const auto running = table.add(1);
    const auto cancelled = table.operations.addLiteral("::1", record);
    const auto later = table.operations.addLiteral("fe80::1%2", record);
    // One id space: a cancel reaches whichever the id names.
    const std::set<DnsSdApi::Operation> ids{kept, running, cancelled, later};
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(0), 0u);

    // Retiring a literal before delivery drops it. The other two answer in the order they were
    // added, each as its address followed by a finished marker.
    table.operations.retire(cancelled);
    EXPECT_TRUE(table.operations.deliverLiterals());
    EXPECT_EQ(describeAnswers(answers),
              (std::vector<std::string>{"192.0.2.1", "finished", "fe80::1%2", "finished"}));
    // A second delivery finds nothing left, so each literal answers only once.
    EXPECT_FALSE(table.operations.deliverLiterals());
    EXPECT_NE(table.operations.find(running), nullptr);
}

// Only complete IPv4 and IPv6 literals count, with an optional non-empty scope after % on IPv6. An
// empty scope, a scope on IPv4, a partial IPv4 address, a host name or an empty string all fail.
TEST(NumericAddress, OnlyAddressesNeedNoLookup)
{
    struct Case
    {
        const char* host;
        bool numeric;
    };
    for (const auto& c :
         {Case{"192.0.2.1", true}, Case{"::1", true}, Case{"fe80::1%2", true},
          Case{"fe80::1%eth0", true}, Case{"fe80::1%", false}, Case{"192.0.2.1%2", false},
          Case{"192.0.2", false}, Case{"host.local.", false}, Case{"", false}})
    {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isNumericAddress(c.host), c.numeric);
    }
}
