#include "editor/StableItemIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessarin::ombrant;

namespace
{
std::vector<int> list(StableItemIds& ids, const std::vector<std::string>& keys,
                      bool mayRenumber = true)
{
    std::vector<int> out;
    ids.beginList(mayRenumber);
    for (const auto& key : keys)
        out.push_back(ids.idFor(key));
    ids.endList();
    return out;
}
} // namespace

TEST(StableItemIds, AKeyKeepsItsIdWhereverItIsListed)
{
    StableItemIds ids;
    const auto first = list(ids, {"A", "B", "C"});
    const auto second = list(ids, {"C", "D", "B"});
    EXPECT_EQ(second[0], first[2]);
    EXPECT_EQ(second[2], first[1]);
    EXPECT_NE(second[1], first[0]);
    // A gone from the list still names A, for a menu opened before it went.
    ASSERT_NE(ids.keyFor(first[0]), nullptr);
    EXPECT_EQ(*ids.keyFor(first[0]), "A");
    EXPECT_EQ(ids.keyFor(0), nullptr);
    EXPECT_EQ(ids.keyFor(999), nullptr);
}

// A host that keeps sending new channel ids must not grow the table without bound, and the
// channels still listed keep their IDs through the clean-up.
TEST(StableItemIds, KeysThatAreGoneAreDroppedOnceTheyOutnumberTheListed)
{
    StableItemIds ids;
    const int kept = list(ids, {"kept"})[0];
    for (int round = 0; round < 1000; ++round)
    {
        std::vector<std::string> keys{"kept"};
        for (int i = 0; i < 10; ++i)
            keys.push_back(std::to_string(round) + "/" + std::to_string(i));
        const auto got = list(ids, keys);
        ASSERT_EQ(got[0], kept);
        ASSERT_LE(ids.size(), 2u * keys.size() + 64u);
    }
    EXPECT_EQ(*ids.keyFor(kept), "kept");
    EXPECT_EQ(ids.keyFor(2), nullptr); // "0/0", long gone
}

TEST(StableItemIds, IdsStartAgainOnlyWhenNoMenuCanHoldOldOnes)
{
    StableItemIds ids(4);
    const auto used = list(ids, {"a", "b", "c", "d"});
    EXPECT_EQ(used, (std::vector<int>{1, 2, 3, 4}));
    // Past the limit, but a menu may be open: nothing moves.
    EXPECT_EQ(list(ids, {"e"}, false), std::vector<int>{5});
    EXPECT_EQ(list(ids, {"e"}, false), std::vector<int>{5});
    // None can be: numbering starts again, and the old IDs name nothing.
    EXPECT_EQ(list(ids, {"e", "a"}, true), (std::vector<int>{1, 2}));
    EXPECT_EQ(*ids.keyFor(1), "e");
    EXPECT_EQ(ids.keyFor(5), nullptr);
}
