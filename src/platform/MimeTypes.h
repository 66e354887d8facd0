// Content types by file extension, from /etc/mime.types (the Debian package
// media-types), read once (the programs read it at start). Extensions match without regard to
// ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

class CMimeTypes {
public:
    // Parses a mime.types file: "type ext ext ..." per line, '#' comments.
    // The first line that lists an extension decides its type.
    bool Load(const std::string& path);
    // ext with its leading dot (".html"); null when no type is registered.
    const std::string* Find(std::string_view ext) const;

    // The system table, loaded from /etc/mime.types on first use.
    static const CMimeTypes& System();

private:
    std::unordered_map<std::string, std::string> m_types;  // lower-case ext, no dot
};

}  // namespace platform
