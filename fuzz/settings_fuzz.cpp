// The settings-file reader: whatever text it reads, saving what it read and
// reading that again gives the same sections, keys and values; and the
// atomic save and load on disk agree with the text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/IniFile.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input, const std::string& a,
                       const std::string& b) {
    auto dump = [](std::string_view s) {
        for (unsigned char c : s) fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
        fprintf(stderr, "\n");
    };
    fprintf(stderr, "%s\n  input:  ", what);
    dump(input);
    fprintf(stderr, "  first:  ");
    dump(a);
    fprintf(stderr, "  second: ");
    dump(b);
    abort();
}

std::string SavePath() {
    static const std::string path = [] {
        // tmpfs when there is one: the save fsyncs every time.
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/morvalen-fuzz-settings-" + std::to_string(getpid()) + ".ini";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::CIniFile first;
    first.Parse(text);
    std::string saved = first.Serialize();

    platform::CIniFile second;
    second.Parse(saved);
    std::string resaved = second.Serialize();
    if (resaved != saved) Fail("read, save, read again changed the settings", text, saved, resaved);

    // The server's own lookups see the same values both times.
    auto names = first.SectionNames();
    if (names != second.SectionNames()) Fail("section names changed", text, saved, resaved);

    for (const std::string& name : names) {
        for (std::string_view key : {"Port", "Root", "MSG", "PASS", "SrvName", "Log"}) {
            std::string v1 = first.GetString(name, key, "\x01none");
            std::string v2 = second.GetString(name, key, "\x01none");
            if (v1 != v2) Fail("a value changed", text, v1, v2);
            if (first.GetInt(name, key, -7) != second.GetInt(name, key, -7))
                Fail("a number changed", text, v1, v2);
        }
    }

    if (size % 16 == 0) {
        // The real file path: write atomically, load back.
        const std::string path = SavePath();
        if (first.SaveAtomic(path)) {
            platform::CIniFile loaded;
            loaded.Load(path);
            if (loaded.Serialize() != saved)
                Fail("the file reads back differently", text, saved, loaded.Serialize());
        }
        unlink(path.c_str());
    }

    // A file read in its own form saves back byte for byte, and a key set
    // in a UTF-8 file reads back the same after the save.
    platform::CIniFile file;
    file.ParseFile(text);
    std::string asRead = file.Serialize();
    if (asRead != text) Fail("a file saved unchanged differs", text, asRead, "");
    if (file.Form() == platform::ESettingsForm::kUtf8 && !file.SectionNames().empty()) {
        const std::string section = file.SectionNames().back();
        file.SetString(section, "MSG", "\x82\xA0&#128077;");
        platform::CIniFile again;
        again.ParseFile(file.Serialize());
        if (again.GetString(section, "MSG", "") != "\x82\xA0&#128077;" &&
            again.SectionNames() == file.SectionNames())
            Fail("a value set in a UTF-8 file reads back differently", text, file.Serialize(),
                 again.Serialize());
    }
    return 0;
}
