#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tessarin::ombrant
{

// Combo-box item IDs that each stand for one key (a host name, a channel id) while the window
// is open. The framework applies a clicked item's ID after its menu has closed, and the menu is
// a copy taken when it opened; with an ID per key rather than per position, a click on a stale
// menu still names what the user saw, or nothing once that key is gone.
class StableItemIds
{
public:
    // Past `renumberAfter`, IDs start again from 1 at the next rebuild that allows it.
    explicit StableItemIds(int renumberAfter = 1 << 30) : renumberLimit(renumberAfter) {}

    // One rebuild of the list: beginList, idFor for every listed key, endList.
    // Renumbering is allowed only while no menu copy can still hold old IDs.
    void beginList(bool mayRenumber);
    int idFor(const std::string& key);
    void endList();

    // The key an ID was given to, or null when it is unknown or forgotten.
    const std::string* keyFor(int id) const;

    std::size_t size() const { return ids.size(); }

private:
    struct Entry
    {
        int id = 0;
        std::uint64_t listedIn = 0;
    };
    std::unordered_map<std::string, Entry> ids;
    std::unordered_map<int, const std::string*> keys; // points into `ids`, whose nodes stay put
    std::uint64_t generation = 0;
    std::size_t listedNow = 0;
    int nextId = 1;
    int renumberLimit;
};
} // namespace tessarin::ombrant
