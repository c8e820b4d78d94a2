#pragma once

#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

// The entry list behind both session stores: entries in the order they were added or loaded,
// looked up by exact ID.
namespace SessionEntries {

template<class Entry>
using List = std::vector<std::unique_ptr<Entry>>;

// The first entry with this ID, or null.
template<class Entry>
Entry* find(const List<Entry>& entries, const QString& ID)
{
    for (const auto& entry : entries) {
        if (entry->ID == ID)
            return entry.get();
    }
    return nullptr;
}

// Appends a new entry; an empty ID is ignored, an existing one is not looked for.
template<class Entry>
void add(List<Entry>& entries, const QString& ID)
{
    if (ID.isEmpty())
        return;
    auto entry = std::make_unique<Entry>();
    entry->ID = ID;
    entries.push_back(std::move(entry));
}

// Removes every entry with this ID.
template<class Entry>
void remove(List<Entry>& entries, const QString& ID)
{
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                      [&](const auto& entry) { return entry->ID == ID; }),
        entries.end());
}

} // namespace SessionEntries
