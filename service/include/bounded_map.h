#pragma once
// A memory keyed by subject that must not grow with a backlog: at most `limit` entries, the
// one that `recency` ranks lowest going first to make room.
#include <cstddef>
#include <map>

// The entry of `key`, added (value-initialised) when missing.
template <typename Key, typename Entry, typename Recency>
typename std::map<Key, Entry>::iterator FindOrAddBounded(std::map<Key, Entry>& entries, const Key& key,
                                                         std::size_t limit, Recency recency) {
    auto it = entries.find(key);
    if (it != entries.end()) return it;
    if (!entries.empty() && entries.size() >= limit) {
        auto oldest = entries.begin();
        for (auto e = entries.begin(); e != entries.end(); ++e)
            if (recency(e->second) < recency(oldest->second)) oldest = e;
        entries.erase(oldest);
    }
    return entries.emplace(key, Entry{}).first;
}
