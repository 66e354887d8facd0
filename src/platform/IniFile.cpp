/*
 * Turns settings text into a list of sections with their keys, and back. ForEachIniLine splits the
 * text and hands each meaningful line to a callback, from which Parse builds m_sections; the
 * getters and SetString work on that list in memory, and nothing reaches the disk until SaveAtomic
 * writes what Serialize returns. Comments, blank lines and lines without '=' are not kept, so a
 * load followed by a save drops them.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/Ascii.h"
#include "platform/Files.h"

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// True when the reader would change the bare value: it trims outer blanks, takes one CR off the
// line end and strips one pair of quotes. So "a" with its quotes is written as ""a"" and loses
// just the outer pair on reading. A lone quote character needs none, as the reader unquotes from
// two characters up.
bool NeedsQuotes(std::string_view v) {
    if (v.empty()) return false;
    // A trailing CR would read back as the CR of a CR LF line end.
    if (IsBlank(v.front()) || IsBlank(v.back()) || v.back() == '\r') return true;
    return v.size() >= 2 && v.front() == '"' && v.back() == '"';
}

}  // namespace

bool CIniFile::Load(const std::string& path) {
    m_sections.clear();
    std::string text;
    if (!ReadWholeFile(path, text)) return false;
    Parse(text);
    return true;
}

// The views passed to visit point into text: a visitor that keeps a name or value must copy it, as
// Parse does.
void ForEachIniLine(std::string_view text, const std::function<void(const CIniLine&)>& visit) {
    for (int nLine = 1; !text.empty(); ++nLine) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The last line may lack a newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever, hence the separate case.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Must come before Trim, which does not count CR as a blank: a CR left at the end would
        // hide the closing quote or bracket.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = Trim(line);
        if (t.empty() || t.front() == ';' || t.front() == '#') continue;
        if (t.front() == '[') {
            size_t close = t.rfind(']');
            // The name runs to the last ']': "[a]b" gives the name a with bClosed false, and "[a"
            // gives a as well.
            std::string_view name = close == std::string_view::npos || close == 0
                                        ? t.substr(1)
                                        : t.substr(1, close - 1);
            visit({CIniLine::kSection, nLine, Trim(name), {}, t.size() >= 2 && t.back() == ']'});
            continue;
        }
        // The first '=' splits the line, so "a=b=c" is the key a with the value b=c.
        size_t eq = t.find('=');
        if (eq == std::string_view::npos) {
            visit({CIniLine::kNeither, nLine, {}, {}, false});
            continue;
        }
        std::string_view value = Trim(t.substr(eq + 1));
        // Comes after the trim, so blanks inside the quotes survive.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        visit({CIniLine::kKeyValue, nLine, Trim(t.substr(0, eq)), value, false});
    }
}

void CIniFile::Parse(std::string_view text) {
    m_sections.clear();
    Section* current = nullptr;
    ForEachIniLine(text, [this, &current](const CIniLine& l) {
        if (l.kind == CIniLine::kSection) {
            // A repeated name is a section of its own: the list shows it
            // again, and lookups stop at the first section of that name.
            m_sections.push_back(Section{std::string(l.name), {}});
            // Points into m_sections, whose push_back may move the elements; it is therefore set
            // anew after each one.
            current = &m_sections.back();
            return;
        }
        // Keys before the first section line belong to no section and are dropped.
        if (l.kind != CIniLine::kKeyValue || !current) return;
        bool known = false;
        for (const Key& k : current->keys) known = known || EqualNoCase(k.name, l.name);
        // The first of several equal keys in a section wins; later ones are not stored.
        if (!known) current->keys.push_back(Key{std::string(l.name), std::string(l.value)});
    });
}

const CIniFile::Section* CIniFile::FindSection(std::string_view name) const {
    for (const Section& s : m_sections)
        if (EqualNoCase(s.name, name)) return &s;
    return nullptr;
}

CIniFile::Section* CIniFile::FindSection(std::string_view name) {
    for (Section& s : m_sections)
        if (EqualNoCase(s.name, name)) return &s;
    return nullptr;
}

std::string CIniFile::GetString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    if (const Section* s = FindSection(section))
        for (const Key& k : s->keys)
            if (EqualNoCase(k.name, key)) return k.value;
    return std::string(def);
}

// Returns def only when the key is absent. A key that is there but has no leading digits gives 0,
// and "12abc" gives 12.
int CIniFile::GetInt(std::string_view section, std::string_view key, int def) const {
    const Section* s = FindSection(section);
    const Key* found = nullptr;
    if (s)
        for (const Key& k : s->keys)
            if (EqualNoCase(k.name, key)) found = found ? found : &k;
    if (!found) return def;
    std::string_view v = found->value;
    bool negative = false;
    size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        // Capping at one past INT_MAX on each digit keeps n from overflowing however long the
        // number is, and still lets -2147483648 come out exact. Beyond the range the result is
        // clamped to INT_MAX or INT_MIN.
        if (n > INT_MAX) n = INT_MAX + 1LL;  // saturate; wraps like a 32-bit read
    }
    n = negative ? -n : n;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Changes the first matching section and key, the same ones the getters read. An existing key
// keeps its place and the spelling of its name.
void CIniFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
    Section* s = FindSection(section);
    if (!s) {
        m_sections.push_back(Section{std::string(section), {}});
        s = &m_sections.back();
    }
    for (Key& k : s->keys) {
        if (EqualNoCase(k.name, key)) {
            k.value = value;
            return;
        }
    }
    s->keys.push_back(Key{std::string(key), std::string(value)});
}

std::vector<std::string> CIniFile::SectionNames() const {
    std::vector<std::string> names;
    names.reserve(m_sections.size());
    for (const Section& s : m_sections) names.push_back(s.name);
    return names;
}

std::string CIniFile::Serialize() const {
    std::string out;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        if (i) out += '\n';
        out += '[';
        out += m_sections[i].name;
        out += "]\n";
        for (const Key& k : m_sections[i].keys) {
            out += k.name;
            out += '=';
            if (NeedsQuotes(k.value)) {
                out += '"';
                out += k.value;
                out += '"';
            } else {
                out += k.value;
            }
            out += '\n';
        }
    }
    return out;
}

bool CIniFile::SaveAtomic(const std::string& path) const {
    return WriteFileAtomic(path, Serialize(), 0600);
}

}  // namespace platform
