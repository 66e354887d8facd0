#include "core/Settings.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// Every layer's keys, so that their declarations are part of any program
// that links the table.
#include "chat/ChatSettings.h"
#include "chat/ShareStore.h"
#include "core/Metrics.h"
#include "net/NetSettings.h"
#include "platform/Ascii.h"
#include "platform/IniFile.h"
#include "web/WebSettings.h"

namespace {

// The server sections in the order the file holds them.
const char* const kSections[] = {"WebSrv", "ChatSrv", "General"};

size_t SectionRank(const char* section) {
    for (size_t i = 0; i < std::size(kSections); ++i)
        if (strcmp(kSections[i], section) == 0) return i;
    return std::size(kSections);
}

}  // namespace

const std::vector<platform::CSetting*>& ServerSettings() {
    // Every declaration has joined the list before main() runs.
    static const std::vector<platform::CSetting*> s_table = [] {
        std::vector<platform::CSetting*> table;
        for (platform::CSetting* p = platform::CSetting::First(); p; p = p->Next())
            table.push_back(p);
        std::sort(table.begin(), table.end(), [](const auto* a, const auto* b) {
            size_t ra = SectionRank(a->Section()), rb = SectionRank(b->Section());
            if (ra != rb) return ra < rb;
            int bySection = strcmp(a->Section(), b->Section());
            if (bySection != 0) return bySection < 0;
            return a->Place() < b->Place();
        });
        return table;
    }();
    return s_table;
}

void ReadServerSettings(const platform::CIniFile& ini, const std::string& base,
                        bool bCreateFolders) {
    for (platform::CSetting* p : ServerSettings()) p->Read(ini, base, bCreateFolders);
}

void WriteServerSettings(platform::CIniFile& ini) {
    for (const platform::CSetting* p : ServerSettings()) p->Write(ini);
}

std::string DescribeServerSettings(const std::string& base) {
    std::string out;
    const char* section = "";
    for (const platform::CSetting* p : ServerSettings()) {
        if (strcmp(section, p->Section()) != 0) {
            section = p->Section();
            out += std::string("  [") + section + "]\n";
        }
        std::string line = std::string("    ") + p->Key() + "=" + p->DefaultText(base);
        if (line.size() < 32)
            line.resize(32, ' ');
        else
            line += "\n" + std::string(32, ' ');
        out += line + "  " + p->Help() + "\n";
    }
    return out;
}

bool IsServerSection(std::string_view name) {
    for (const platform::CSetting* p : ServerSettings())
        if (platform::EqualNoCase(name, p->Section())) return true;
    return false;
}

bool IsIntegerServerKey(std::string_view section, std::string_view key, bool& bPort) {
    for (const platform::CSetting* p : ServerSettings())
        if (platform::EqualNoCase(section, p->Section()) && platform::EqualNoCase(key, p->Key()))
            return p->IsInteger(bPort);
    return false;
}
