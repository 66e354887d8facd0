/*
 * Holds one ordered table of pointers to the settings the layers declare, and walks it for
 * reading, writing, the help text and the lookups. Each entry reads, writes and describes itself
 * through the CSetting interface, so no function here depends on a key's type. Values travel in a
 * CSettingValues that the reader fills and the writer takes. A key absent from the table is
 * neither read, written nor found.
 */
#include "core/Settings.h"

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

// The file's order: its sections, and each section's keys, as they stand here.
const platform::CSetting* const kFileOrder[] = {
    // [WebSrv]
    &core::g_webPort,
    &core::g_webAddress,
    &web::g_webRoot,
    &web::g_systemDir,
    &core::g_httpLogDir,
    &chat::g_shareDir,
    &chat::g_shareLimit,
    &chat::g_shareQuota,
    &web::g_hostNames,
    &net::g_trustedProxy,
    &web::g_headTimeout,
    &web::g_sendTimeout,
    &web::g_archiveWorkers,
    &web::g_securityHeaders,
    // [ChatSrv]
    &chat::g_chatPort,
    &core::g_chatAddress,
    &chat::g_chatLogDir,
    &chat::g_loginTimeout,
    &net::g_slowReader,
    &chat::g_guessLimit,
    &chat::g_guessWindow,
    &chat::g_messageRate,
    // [General]
    &web::g_serverName,
    &net::g_getHostName,
    &net::g_outputLimit,
    &net::g_inputLimit,
    &core::g_perAddress,
    &core::g_metrics,
};

}  // namespace

const std::vector<const platform::CSetting*>& ServerSettings() {
    // Built on the first call and kept until exit, so callers may hold the reference.
    static const std::vector<const platform::CSetting*> s_table(std::begin(kFileOrder),
                                                                std::end(kFileOrder));
    return s_table;
}

platform::CSettingValues ReadServerSettings(const platform::CIniFile& ini, const std::string& base,
                                            bool bCreateFolders) {
    platform::CSettingValues values;
    for (const platform::CSetting* p : ServerSettings()) p->Read(ini, base, bCreateFolders, values);
    return values;
}

void WriteServerSettings(const platform::CSettingValues& values, platform::CIniFile& ini) {
    for (const platform::CSetting* p : ServerSettings()) p->Write(values, ini);
}

std::string DescribeServerSettings(const std::string& base) {
    std::string out;
    const char* section = "";
    for (const platform::CSetting* p : ServerSettings()) {
        // A heading appears when the section differs from the entry before, so a section's keys
        // must stand together in the table or its heading repeats.
        if (strcmp(section, p->Section()) != 0) {
            section = p->Section();
            out += std::string("  [") + section + "]\n";
        }
        std::string line = std::string("    ") + p->Key() + "=" + p->DefaultText(base);
        // A 20-character line is padded to 32 and its help follows after two spaces; one of 32 or
        // more stays whole, and its help starts at the same column on the next line.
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

// The section must match too: "Address" stands in both WebSrv and ChatSrv.
const platform::CSetting* FindServerKey(std::string_view section, std::string_view key) {
    for (const platform::CSetting* p : ServerSettings())
        if (platform::EqualNoCase(section, p->Section()) && platform::EqualNoCase(key, p->Key()))
            return p;
    return nullptr;
}
