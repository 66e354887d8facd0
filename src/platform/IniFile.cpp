/*
 * Cuts a settings text into lines grouped by section, answers lookups on them, edits single lines
 * and joins them into a text again. ReadLine alone decides what a line is, and parsing, visiting
 * and removing all ask it, so they agree on sections and keys. Each stored line holds the text
 * that lookups use and, for a UTF-8 file, also the bytes it was read from. Setting a value changes
 * the text and drops those bytes; Serialize then chooses between the two. Parse and ParseFile
 * replace whatever was held before.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Ascii.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into s and lives no longer than the bytes behind it. A CR is not a blank
// here and stays.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// True when ReadLine would not give v back unchanged, as it trims outer blanks and strips one pair
// of quotes. The value "a", quotes included, is written ""a"" and loses only the outer pair when
// read.
bool NeedsQuotes(std::string_view v) {
    if (v.empty()) return false;
    // A trailing CR would read back as the CR of a CR LF line end.
    if (IsBlank(v.front()) || IsBlank(v.back()) || v.back() == '\r') return true;
    return v.size() >= 2 && v.front() == '"' && v.back() == '"';
}

std::string ValueText(std::string_view v) {
    return NeedsQuotes(v) ? "\"" + std::string(v) + "\"" : std::string(v);
}

// How the reader takes one line (its line end removed); false for a blank
// or comment line, which it skips.
bool ReadLine(std::string_view line, int nLine, CIniLine& out) {
    // The views put in out point into line, so they hold only as long as the caller's text.
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#') return false;
    if (t.front() == '[') {
        // The last ']' ends the name, so [a]b] names a]b; without one, the rest of the line is the
        // name. In "[a] x" the name is a, but bClosed is false because the line ends in x.
        size_t close = t.rfind(']');
        std::string_view name =
            close == std::string_view::npos || close == 0 ? t.substr(1) : t.substr(1, close - 1);
        out = {CIniLine::kSection, nLine, Trim(name), {}, t.size() >= 2 && t.back() == ']'};
        return true;
    }
    // The first '=' splits the line: a=b=c is key a with value b=c.
    size_t eq = t.find('=');
    // Still reported as a line, so RemoveAt counts it as content of its section and not as a
    // comment.
    if (eq == std::string_view::npos) {
        out = {CIniLine::kNeither, nLine, {}, {}, false};
        return true;
    }
    std::string_view value = Trim(t.substr(eq + 1));
    // Trimming came first, so blanks inside the quotes survive. The length check keeps a lone
    // quote character from matching as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    out = {CIniLine::kKeyValue, nLine, Trim(t.substr(0, eq)), value, false};
    return true;
}

// Splits text into lines with their ends; a CR before the LF belongs to the end.
template <typename F>
void ForEachRawLine(std::string_view text, F visit) {
    // Each line followed by its end gives the text back byte for byte, which lets untouched lines
    // be saved as they were. "a\r\nb" is visited as (1, a, CR LF) and (2, b, no end); a text
    // ending in LF gets no extra empty line.
    for (int nLine = 1; !text.empty(); ++nLine) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        std::string_view end = eol == std::string_view::npos ? std::string_view() : "\n";
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!end.empty() && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            end = "\r\n";
        }
        visit(nLine, line, end);
    }
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";


// The keys of the server's own sections are folders and numbers, bytes as
// they stand; SrvName, shown to members, is a text.
bool IsBytesKey(std::string_view section, std::string_view key) {
    // ParseFile and LineBytes both ask this. They have to agree, or a folder name would be
    // converted in one direction only.
    return (EqualNoCase(section, "WebSrv") || EqualNoCase(section, "ChatSrv") ||
            EqualNoCase(section, "General")) &&
           !EqualNoCase(key, "SrvName");
}

}  // namespace

ESettingsForm DetectSettingsForm(std::string_view bytes) {
    // The mark alone does not decide: what follows it still has to pass IsUtf8Text.
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    return IsUtf8Text(bytes) ? ESettingsForm::kUtf8 : ESettingsForm::kShiftJis;
}

bool ReadSettingsText(const std::string& path, std::string& out, std::string& why) {
    out.clear();
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Kept first, because building the string may change errno.
        const int err = errno;
        why = strerror(err);
        errno = err;
        return false;
    }
    struct stat st {};
    int err = 0;
    // Looks at the open descriptor and not at the path, so the file examined is the one read below
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        err = errno;
        why = strerror(err);
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        why = "not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsBytes) {
        err = EFBIG;
        why = "larger than " + std::to_string(kMaxSettingsBytes >> 20) + " MiB";
    }
    if (!err) {
        // The size is read again as the file is read: it may grow meanwhile.
        out.resize(kMaxSettingsBytes + 1);
        // The buffer is one byte longer than the limit: 4194304 bytes are accepted, while a filled
        // byte 4194305 shows that the file is too large.
        size_t n = 0;
        if (!ReadAll(fd, out.data(), out.size(), n)) {
            err = errno;
            why = strerror(err);
        } else if (n > kMaxSettingsBytes) {
            err = EFBIG;
            why = "larger than " + std::to_string(kMaxSettingsBytes >> 20) + " MiB";
        }
        out.resize(err ? 0 : n);
        out.shrink_to_fit();
    }
    close(fd);
    // Set after close, which may overwrite errno; on success it becomes 0.
    errno = err;
    return err == 0;
}

bool CIniFile::Load(const std::string& path) {
    m_preamble.clear();
    m_sections.clear();
    std::string text, why;
    // Both lists are already empty, so a failed read leaves no sections. Parse takes the bytes as
    // Shift_JIS; detecting the form is left to ParseFile.
    if (!ReadSettingsText(path, text, why)) return false;
    Parse(text);
    return true;
}

void ForEachIniLine(std::string_view text, const std::function<void(const CIniLine&)>& visit) {
    ForEachRawLine(text, [&visit](int nLine, std::string_view line, std::string_view) {
        CIniLine l{};
        if (ReadLine(line, nLine, l)) visit(l);
    });
}

// A UTF-8 file is converted line by line, given to Parse, and then each stored line gets its
// original bytes as raw. They are paired by position, so the converted text must have exactly as
// many lines as the file.
void CIniFile::ParseFile(std::string_view bytes) {
    const ESettingsForm form = DetectSettingsForm(bytes);
    if (form == ESettingsForm::kShiftJis) {
        Parse(bytes);
        return;
    }
    m_bBom = bytes.substr(0, kBom.size()) == kBom;
    if (m_bBom) bytes.remove_prefix(kBom.size());
    // Each line converted on its own, as the section it stands in says.
    std::string text;
    std::string section;
    std::vector<std::string> raws;
    ForEachRawLine(bytes, [&](int nLine, std::string_view raw, std::string_view eol) {
        CIniLine l{};
        bool bText = true;
        if (ReadLine(raw, nLine, l)) {
            // Remembered for the key lines that follow, since the section decides whether a key's
            // line is converted.
            if (l.kind == CIniLine::kSection)
                section = Utf8ToCp932Refs(l.name);
            else if (l.kind == CIniLine::kKeyValue)
                bText = !IsBytesKey(section, l.name);
        }
        text += bText ? Utf8ToCp932Refs(raw) : std::string(raw);
        text += eol;
        raws.emplace_back(raw);
    });
    // Parse resets the form and the mark flag, so both are set again after it.
    const bool bBom = m_bBom;
    Parse(text);
    m_bBom = bBom;
    m_eForm = ESettingsForm::kUtf8;
    size_t i = 0;
    // Hands out the original lines in file order, so the loops below must go through the preamble,
    // then each header and its lines, just as Parse filed them.
    auto keep = [&](Line& l) {
        if (i < raws.size()) {
            l.raw = std::move(raws[i++]);
            l.bRaw = true;
        }
    };
    for (Line& l : m_preamble) keep(l);
    for (Section& sec : m_sections) {
        keep(sec.header);
        for (Line& l : sec.lines) keep(l);
    }
}

// Each line lands in one place, the preamble, a section's header or its lines, so the file can be
// rebuilt from them. Lines that are not keys have bKey false and lookups pass over them.
void CIniFile::Parse(std::string_view text) {
    m_preamble.clear();
    m_sections.clear();
    m_eForm = ESettingsForm::kShiftJis;
    m_bBom = false;
    ForEachRawLine(text, [this](int nLine, std::string_view raw, std::string_view eol) {
        Line line;
        line.text = raw;
        line.eol = eol;
        CIniLine l{};
        bool bRead = ReadLine(raw, nLine, l);
        if (bRead && l.kind == CIniLine::kSection) {
            // A repeated name is a section of its own: the list shows it
            // again, and lookups stop at the first section of that name.
            m_sections.push_back(Section{std::string(l.name), std::move(line), {}});
            return;
        }
        std::vector<Line>& into = m_sections.empty() ? m_preamble : m_sections.back().lines;
        // Keys before the first section belong to none.
        if (bRead && l.kind == CIniLine::kKeyValue && !m_sections.empty()) {
            line.bKey = true;
            line.name = l.name;
            line.value = l.value;
        }
        into.push_back(std::move(line));
    });
}

const CIniFile::Section* CIniFile::FindSection(std::string_view name) const {
    for (const Section& s : m_sections)
        if (EqualNoCase(s.name, name)) return &s;
    return nullptr;
}

// The pointer goes into m_sections: adding or erasing a section can invalidate it.
CIniFile::Section* CIniFile::FindSection(std::string_view name) {
    for (Section& s : m_sections)
        if (EqualNoCase(s.name, name)) return &s;
    return nullptr;
}

// The first match wins; a later duplicate stays in the file but is not read.
const CIniFile::Line* CIniFile::FindKey(const Section& s, std::string_view key) const {
    for (const Line& l : s.lines)
        if (l.bKey && EqualNoCase(l.name, key)) return &l;
    return nullptr;
}

std::string CIniFile::GetString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    // def stands in for a missing section or key only: the line "key=" gives an empty string.
    if (const Section* s = FindSection(section))
        if (const Line* l = FindKey(*s, key)) return l->value;
    return std::string(def);
}

bool CIniFile::HasKey(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    return s && FindKey(*s, key);
}

bool CIniFile::HasSection(std::string_view section) const { return FindSection(section); }

// 12abc gives 12 and abc gives 0, not def. Values out of range are clamped: 3000000000 gives
// INT_MAX, -3000000000 gives INT_MIN.
int CIniFile::GetInt(std::string_view section, std::string_view key, int def) const {
    const Section* s = FindSection(section);
    const Line* found = s ? FindKey(*s, key) : nullptr;
    if (!found) return def;
    std::string_view v = found->value;
    bool negative = false;
    size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        // n is at most 2147483648 before this step, so a long run of digits cannot overflow long
        // long.
        n = n * 10 + (v[i] - '0');
        if (n > INT_MAX) n = INT_MAX + 1LL;  // saturate; wraps like a 32-bit read
    }
    n = negative ? -n : n;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Searches in file order and passes over lines without an end. LF is left for an empty file or a
// single unended line.
std::string CIniFile::NewLineEnd() const {
    auto first = [](const std::vector<Line>& lines) -> const Line* {
        for (const Line& l : lines)
            if (!l.eol.empty()) return &l;
        return nullptr;
    };
    if (const Line* l = first(m_preamble)) return l->eol;
    for (const Section& s : m_sections) {
        if (!s.header.eol.empty()) return s.header.eol;
        if (const Line* l = first(s.lines)) return l->eol;
    }
    return "\n";
}

void CIniFile::EndLastLine() {
    Line* last = nullptr;
    if (!m_sections.empty())
        last = m_sections.back().lines.empty() ? &m_sections.back().header
                                               : &m_sections.back().lines.back();
    else if (!m_preamble.empty())
        last = &m_preamble.back();
    if (last && last->eol.empty()) last->eol = NewLineEnd();
}

void CIniFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string eol = NewLineEnd();
    Section* s = FindSection(section);
    if (!s) {
        // Without this, the blank line added below would only supply the missing line end, and no
        // blank line would show.
        EndLastLine();
        // A blank line between sections, as a file written whole has them.
        std::vector<Line>& before = m_sections.empty() ? m_preamble : m_sections.back().lines;
        // An empty file gets no blank line at its top, and one already ending in a blank line gets
        // no second.
        bool bEmpty = m_sections.empty() && m_preamble.empty();
        if (!bEmpty && !(!before.empty() && Trim(before.back().text).empty()))
            before.push_back(Line{"", eol, false, "", ""});
        m_sections.push_back(Section{
            std::string(section), Line{"[" + std::string(section) + "]", eol, false, "", ""}, {}});
        // Taken after push_back, which may move the sections in memory.
        s = &m_sections.back();
    }
    for (Line& l : s->lines) {
        if (l.bKey && EqualNoCase(l.name, key)) {
            // The key's own spelling and the blanks around '=' stay.
            size_t eq = l.text.find('=');
            // Cuts behind the blanks after the first '=': "Port = 80" set to 81 becomes "Port =
            // 81". Blanks after the old value are dropped.
            size_t start = eq + 1;
            while (start < l.text.size() && IsBlank(l.text[start])) ++start;
            l.text = l.text.substr(0, start) + ValueText(value);
            l.value = value;
            // Otherwise LineBytes would return the bytes once read, and the new value would be
            // missing from a saved UTF-8 file.
            l.bRaw = false;
            return;
        }
    }
    // One past the last key line. With the lines a=1, blank, ; note it is 1, so the new key goes
    // right below a=1; without keys it stays 0, right below the header.
    size_t at = 0;
    for (size_t i = 0; i < s->lines.size(); ++i)
        if (s->lines[i].bKey) at = i + 1;
    Line line{std::string(key) + "=" + ValueText(value), eol, true, std::string(key),
              std::string(value)};
    // A key after a last line without a line end: that line gets one.
    if (at > 0 && s->lines[at - 1].eol.empty()) s->lines[at - 1].eol = eol;
    if (at == 0 && s->header.eol.empty()) s->header.eol = eol;
    s->lines.insert(s->lines.begin() + static_cast<long>(at), std::move(line));
}

void CIniFile::RemoveSection(std::string_view section) {
    for (size_t i = 0; i < m_sections.size(); ++i)
        if (EqualNoCase(m_sections[i].name, section)) return RemoveAt(i);
}

void CIniFile::RemoveEverySection(std::string_view section, const std::vector<std::string>& keep) {
    // Runs from the end, because RemoveAt shifts the sections behind i. Names in keep are compared
    // exactly: with Room kept, ROOM still goes.
    for (size_t i = m_sections.size(); i-- > 0;)
        if (EqualNoCase(m_sections[i].name, section) &&
            std::find(keep.begin(), keep.end(), m_sections[i].name) == keep.end())
            RemoveAt(i);
}

void CIniFile::RemoveAt(size_t i) {
    std::vector<Line>& lines = m_sections[i].lines;
    size_t last = 0;  // one past the last line that is neither blank nor comment
    for (size_t j = 0; j < lines.size(); ++j) {
        CIniLine l{};
        if (ReadLine(lines[j].text, 0, l)) last = j + 1;
    }
    // A copy, because the erase below destroys lines.
    std::vector<Line> rest(lines.begin() + static_cast<long>(last), lines.end());
    // Blank lines alone go with the section; a comment stays for what follows.
    bool bComment = false;
    for (const Line& l : rest) bComment = bComment || !Trim(l.text).empty();
    if (!bComment) rest.clear();
    std::vector<Line>& before = i == 0 ? m_preamble : m_sections[i - 1].lines;
    // Only sections behind i move, so before, which may refer to section i - 1, stays valid. If i
    // now equals the size, the erased section was the last.
    m_sections.erase(m_sections.begin() + static_cast<long>(i));
    if (i == m_sections.size() && rest.empty()) {
        // The file's last section: the blank lines that led to it go too.
        while (!before.empty() && Trim(before.back().text).empty()) before.pop_back();
        return;
    }
    before.insert(before.end(), rest.begin(), rest.end());
}

std::vector<std::string> CIniFile::SectionNames() const {
    std::vector<std::string> names;
    names.reserve(m_sections.size());
    for (const Section& s : m_sections) names.push_back(s.name);
    return names;
}

std::vector<std::pair<std::string, std::string>> CIniFile::Keys(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> keys;
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines) {
            if (!l.bKey) continue;
            // A repeated key is listed once, with the value GetString finds: a=1 and A=2 give the
            // pair (a, 1).
            bool bSeen = false;
            for (const auto& k : keys) bSeen = bSeen || EqualNoCase(k.first, l.name);
            if (!bSeen) keys.emplace_back(l.name, l.value);
        }
    return keys;
}

// Bytes as read come first. An edited or added line is converted from its text, except for folder
// and number keys, whose text was stored unconverted.
std::string CIniFile::LineBytes(const Line& l, std::string_view section) const {
    if (l.bRaw) return l.raw;
    if (l.bKey && IsBytesKey(section, l.name)) return l.text;
    return Cp932ToUtf8Refs(l.text);
}

std::string CIniFile::Serialize() const {
    if (m_eForm == ESettingsForm::kShiftJis) return SjisText();
    // A text parsed as Shift_JIS and switched with SetForm gets no mark, and its lines have no raw
    // bytes, so LineBytes builds each from its text.
    std::string out(m_bBom ? kBom : std::string_view());
    for (const Line& l : m_preamble) out += LineBytes(l, "") + l.eol;
    for (const Section& s : m_sections) {
        out += LineBytes(s.header, s.name) + s.header.eol;
        for (const Line& l : s.lines) out += LineBytes(l, s.name) + l.eol;
    }
    return out;
}

// Uses text and not raw, so an edit shows here at once in either form.
std::string CIniFile::SjisText() const {
    std::string out;
    auto add = [&out](const Line& l) {
        out += l.text;
        out += l.eol;
    };
    for (const Line& l : m_preamble) add(l);
    for (const Section& s : m_sections) {
        add(s.header);
        for (const Line& l : s.lines) add(l);
    }
    return out;
}

bool CIniFile::SaveAtomic(const std::string& path) const {
    return WriteFileAtomic(path, Serialize(), 0600);
}

}  // namespace platform
