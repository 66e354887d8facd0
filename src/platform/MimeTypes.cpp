#include "platform/MimeTypes.h"

#include "platform/Ascii.h"
#include "platform/Files.h"

namespace platform {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    LowerAscii(out);
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool CMimeTypes::Load(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) return false;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);

        std::string type;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && IsBlank(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !IsBlank(line[i])) ++i;
            if (i == start) break;
            std::string_view word = line.substr(start, i - start);
            if (type.empty())
                type = word;
            else
                m_types.emplace(Lower(word), type);  // an earlier line keeps its claim
        }
    }
    return true;
}

const std::string* CMimeTypes::Find(std::string_view ext) const {
    if (ext.size() < 2 || ext.front() != '.') return nullptr;
    auto it = m_types.find(Lower(ext.substr(1)));
    return it == m_types.end() ? nullptr : &it->second;
}

const CMimeTypes& CMimeTypes::System() {
    static const CMimeTypes table = [] {
        CMimeTypes t;
        t.Load("/etc/mime.types");
        return t;
    }();
    return table;
}

}  // namespace platform
