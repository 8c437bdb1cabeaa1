// The embedded front end: a fixed table from key to Brotli-compressed file content.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ws {

struct AssetEntry {
    std::string_view key; // path below the front-end directory with one leading `/`
    std::span<const unsigned char> brotli;
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::span<const AssetEntry> entries) : m_entries(entries) {}

    // The decoded content of the entry whose key equals `key` exactly; nothing when the key
    // is absent or its stream does not decode. No decoded copy is kept.
    std::optional<std::string> lookup(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return m_entries; }

private:
    std::span<const AssetEntry> m_entries;
};

} // namespace ws
