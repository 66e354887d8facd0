/*
 * Reads a mime.types file into one string of names and a sorted array of offsets into it, which
 * Find searches by bisection. Load appends the pairs in file order, then sorts them and drops
 * repeated extensions; Find depends on that order and on extensions being stored in lower case.
 */
#include "platform/MimeTypes.h"

#include <algorithm>

#include "platform/Ascii.h"
#include "platform/Files.h"

namespace platform {

namespace {

// CR counts as a blank, so CR LF line ends do not become part of an extension.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool CMimeTypes::Load(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) return false;
    // Cleared only once the file has been read: a failed Load keeps the earlier table.
    m_text.clear();
    m_entries.clear();
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);

        std::string_view type;
        bool bTypeKept = false;  // written to m_text once it has an extension
        CEntry entry{};
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && IsBlank(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !IsBlank(line[i])) ++i;
            if (i == start) break;
            std::string_view word = line.substr(start, i - start);
            if (type.empty()) {
                type = word;
                continue;
            }
            // Lengths are held in 16 bits and offsets in 32; a word that would not fit ends its
            // line, and the pairs already taken stay.
            if (word.size() > UINT16_MAX || type.size() > UINT16_MAX ||
                m_text.size() + word.size() + type.size() > UINT32_MAX)
                break;
            // The type is stored once per line and shared by its entries. In an empty table
            // "text/html html htm" makes m_text "text/htmlhtmlhtm": both entries have nType 0 and
            // nTypeLen 9, with nExt 9 and 13.
            if (!bTypeKept) {
                bTypeKept = true;
                entry.nType = static_cast<uint32_t>(m_text.size());
                entry.nTypeLen = static_cast<uint16_t>(type.size());
                m_text += type;
            }
            entry.nExt = static_cast<uint32_t>(m_text.size());
            entry.nExtLen = static_cast<uint16_t>(word.size());
            for (char c : word) m_text += ToLowerAscii(c);
            m_entries.push_back(entry);
        }
    }
    // Stable, so that of equal extensions the earlier line's comes first
    // and keeps its claim.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [this](const CEntry& a, const CEntry& b) { return Ext(a) < Ext(b); });
    // unique keeps the first of each run of equals, which after the stable sort is the earliest in
    // the file.
    m_entries.erase(std::unique(m_entries.begin(), m_entries.end(),
                                [this](const CEntry& a, const CEntry& b) { return Ext(a) == Ext(b); }),
                    m_entries.end());
    m_entries.shrink_to_fit();
    m_text.shrink_to_fit();
    return true;
}

// The view returned points into m_text and is valid only until the next Load or the end of the
// table.
std::string_view CMimeTypes::Find(std::string_view ext) const {
    if (ext.size() < 2 || ext.front() != '.') return {};
    std::string lower(ext.substr(1));
    LowerAscii(lower);
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), std::string_view(lower),
                               [this](const CEntry& e, std::string_view key) { return Ext(e) < key; });
    // lower_bound gives the first entry not below the key, which may be another extension, so
    // equality is checked.
    if (it == m_entries.end() || Ext(*it) != lower) return {};
    return {m_text.data() + it->nType, it->nTypeLen};
}

const CMimeTypes& CMimeTypes::System() {
    static const CMimeTypes table = [] {
        CMimeTypes t;
        // The result is not checked: without the file the table stays empty and Find returns empty
        // for each extension.
        t.Load("/etc/mime.types");
        return t;
    }();
    return table;
}

}  // namespace platform
