#include "editor/StableItemIds.h"

namespace tessarin::ombrant
{

void StableItemIds::beginList(bool mayRenumber)
{
    if (mayRenumber && nextId > renumberLimit)
    {
        ids.clear();
        keys.clear();
        nextId = 1;
    }
    ++generation;
    listedNow = 0;
}

int StableItemIds::idFor(const std::string& key)
{
    auto [at, added] = ids.try_emplace(key);
    if (added)
    {
        at->second.id = nextId++;
        keys[at->second.id] = &at->first;
    }
    if (at->second.listedIn != generation)
    {
        at->second.listedIn = generation;
        ++listedNow;
    }
    return at->second.id;
}

void StableItemIds::endList()
{
    // Keys that are no longer listed are kept a while, for a menu opened before they went;
    // once they outnumber the listed ones they are dropped, so a list that keeps changing
    // cannot grow this without bound. Listed keys keep their IDs either way.
    if (ids.size() <= 2 * listedNow + 64)
        return;
    for (auto it = ids.begin(); it != ids.end();)
    {
        if (it->second.listedIn != generation)
        {
            keys.erase(it->second.id);
            it = ids.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

const std::string* StableItemIds::keyFor(int id) const
{
    const auto it = keys.find(id);
    return it != keys.end() ? it->second : nullptr;
}
} // namespace tessarin::ombrant
