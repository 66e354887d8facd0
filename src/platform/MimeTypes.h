// Content types by file extension, from /etc/mime.types (the Debian package
// media-types), read once (the programs read it at start). Extensions match without regard to
// ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class CMimeTypes {
public:
    // Parses a mime.types file: "type ext ext ..." per line, '#' comments.
    // The first line that lists an extension decides its type.
    bool Load(const std::string& path);
    // ext with its leading dot (".html"); empty when no type is registered.
    std::string_view Find(std::string_view ext) const;

    // The system table, loaded from /etc/mime.types on first use.
    static const CMimeTypes& System();

private:
    // Every name lives once in m_text; an entry points at two of them. A
    // table of some 1,500 pairs then takes a few dozen kB, not a node and
    // two strings each.
    struct CEntry {
        uint32_t nExt;   // lower-case ext, no dot
        uint32_t nType;
        uint16_t nExtLen;
        uint16_t nTypeLen;
    };
    std::string_view Ext(const CEntry& e) const { return {m_text.data() + e.nExt, e.nExtLen}; }

    std::string m_text;
    std::vector<CEntry> m_entries;  // sorted by ext, one per ext
};

}  // namespace platform
