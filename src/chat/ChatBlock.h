// One outgoing chat block: "KEY:value" lines after the "CMD" line, numbered
// lines ("DAT0:", "USER0:"), and the empty line that ends it. Every reply
// and broadcast of the chat service is built here, so the wire format lives
// in one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CChatBlock {
public:
    // Starts with "CMD:<cmd>"; reserve is a hint for the bytes to come.
    explicit CChatBlock(std::string_view cmd, size_t reserve = 0);

    CChatBlock& Add(std::string_view key, std::string_view value);
    CChatBlock& Add(std::string_view key, int value);  // decimal
    CChatBlock& Add(std::string_view key, const char* value) {
        return Add(key, std::string_view(value));
    }
    // "<prefix><n>:<value>".
    CChatBlock& AddNumbered(std::string_view prefix, int n, std::string_view value);
    // text as "DAT<n>:" lines closed by "LINE:<count>"; trailing line breaks
    // go, CRs go, and at least one (possibly empty) line is written.
    CChatBlock& AddDatLines(std::string_view text);

    // Ends the block with its empty line (once) and gives its bytes.
    const std::string& End();

private:
    std::string m_text;
    bool m_bEnded = false;
};
