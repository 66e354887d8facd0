/*
 * Builds one chat message in a single string: the constructor writes the CMD line, the add calls
 * append "key:value" lines in call order, and End closes it with an empty line.
 */
#include "chat/ChatBlock.h"

CChatBlock::CChatBlock(std::string_view cmd, size_t reserve) {
    m_text.reserve(16 + cmd.size() + reserve);
    Add("CMD", cmd);
}

CChatBlock& CChatBlock::Add(std::string_view key, std::string_view value) {
    m_text += key;
    m_text += ':';
    m_text += value;
    m_text += '\n';
    return *this;
}

CChatBlock& CChatBlock::Add(std::string_view key, int value) {
    return Add(key, std::string_view(std::to_string(value)));
}

CChatBlock& CChatBlock::AddNumbered(std::string_view prefix, int n, std::string_view value) {
    m_text += prefix;
    m_text += std::to_string(n);
    m_text += ':';
    m_text += value;
    m_text += '\n';
    return *this;
}

CChatBlock& CChatBlock::AddDatLines(std::string_view text) {
    std::string copy;
    copy.reserve(text.size() + 1);
    for (char c : text)
        if (c != '\r') copy += c;
    while (!copy.empty() && copy.back() == '\n') copy.pop_back();
    // With this LF the find below cannot miss, and empty text still gives one empty DAT0.
    // "a\r\n\r\nb\n" gives DAT0:a, an empty DAT1, DAT2:b and LINE:3.
    copy += '\n';
    int n = 0;
    for (size_t pos = 0; pos < copy.size(); ++n) {
        size_t lf = copy.find('\n', pos);
        AddNumbered("DAT", n, std::string_view(copy).substr(pos, lf - pos));
        pos = lf + 1;
    }
    return Add("LINE", n);
}

const std::string& CChatBlock::End() {
    // A repeated call adds no second empty line, so OnTel can send one block twice.
    if (!m_bEnded) m_text += '\n';
    m_bEnded = true;
    return m_text;
}
