// The WebSocket frame reader fed arbitrary bytes: whole, byte by byte and in
// pieces chosen by the input must give the same events, and those must be
// the events of a plain model that parses the whole stream at once with a
// UTF-8 decoder of its own. Every text handed out is valid UTF-8 within the
// message bound; every control payload fits a control frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/WebSocket.h"

namespace {

using Reader = ws::CWebSocketReader;

// One result in comparable form. The kind and the text together decide equality, so two runs agree
// only if their event lists match in order, number and content.
struct Event {
    int kind;
    std::string text;  // message, control payload, or close/fail code
    bool operator==(const Event&) const = default;
};

[[noreturn]] void Die(const char* why) {
    fprintf(stderr, "websocket_fuzz: %s\n", why);
    abort();
}

// Runs a new reader over the stream, cutting it by the given sizes in rotation; no sizes means one
// piece. The sizes must be above zero, or the position would not move. A close or a failure ends
// the run, and the bytes behind it are not read.
std::vector<Event> Feed(std::string_view stream, const std::vector<size_t>& pieces) {
    Reader reader;
    std::vector<Event> events;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        size_t n = pieces.empty() ? stream.size() : pieces[i % pieces.size()];
        if (n > stream.size() - at) n = stream.size() - at;
        const char* p = stream.data() + at;
        const char* end = p + n;
        for (;;) {
            // Read moves p forward and may report several events from one piece, so it is called
            // until it asks for more.
            Reader::EEvent e = reader.Read(p, end);
            if (e == Reader::kMore) break;
            switch (e) {
                case Reader::kText:
                    if (!ws::IsUtf8(reader.Message()) || reader.Message().size() > ws::kMaxMessage)
                        Die("text out of bounds or not UTF-8");
                    events.push_back({e, reader.Message()});
                    break;
                case Reader::kPing:
                case Reader::kPong:
                    if (reader.Control().size() > ws::kMaxControl) Die("control too long");
                    events.push_back({e, reader.Control()});
                    break;
                case Reader::kClose:
                    // Code and reason share one string, such as 1000:bye, in the same form that
                    // Model builds.
                    events.push_back({e, std::to_string(reader.CloseCode()) + ":" +
                                             std::string(reader.CloseReason())});
                    return events;
                default:
                    events.push_back({e, std::to_string(reader.FailCode())});
                    return events;
            }
        }
        // Asking for more must mean that the piece is used up, since the next round starts behind
        // it and would skip any bytes left over.
        if (p != end) Die("input left unread");
        at += n;
    }
    return events;
}

// ---- The model ----------------------------------------------------------------

// Decodes code points; a tail cut short is fine when some continuation
// would make it valid. 0: invalid, 1: valid and complete, 2: valid prefix.
int ModelUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = s[i];
        // Counts the continuation bytes the lead byte calls for; 9 marks a byte that cannot start
        // a character. C0, C1 and F5-F7 get through here and fail the range check below.
        size_t need = b < 0x80                ? 0
                      : b >= 0xC0 && b < 0xE0 ? 1
                      : b >= 0xE0 && b < 0xF0 ? 2
                      : b >= 0xF0 && b < 0xF8 ? 3
                                              : 9;
        if (need == 9) return 0;
        if (i + need >= s.size() && need) {
            // Try completions that cover every range a second byte may need.
            std::string_view tail = s.substr(i);
            // Some leads narrow the second byte: E0 needs A0 or more, F0 needs 90 or more, ED at
            // most 9F and F4 at most 8F. The four values include a fitting one for each of these.
            for (unsigned char c1 : {0x80, 0x90, 0xA0, 0xBF})
                for (unsigned char c2 : {0x80, 0xBF})
                    for (unsigned char c3 : {0x80, 0xBF}) {
                        std::string t(tail);
                        const unsigned char fill[3] = {c1, c2, c3};
                        // Fills only the missing places, so the bytes already there keep their
                        // position. The result has its full length, and the call below therefore
                        // does not try completions again.
                        for (size_t k = tail.size(); k <= need; ++k)
                            t += static_cast<char>(fill[k - 1]);
                        if (ModelUtf8(t) == 1) return 2;
                    }
            return 0;
        }
        uint32_t cp = need == 0 ? b : need == 1 ? b & 0x1F : need == 2 ? b & 0x0F : b & 0x07;
        for (size_t k = 1; k <= need; ++k) {
            unsigned char c = s[i + k];
            if ((c & 0xC0) != 0x80) return 0;
            cp = cp << 6 | (c & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses a character written longer than needed, a surrogate, or a value past the end of
        // Unicode. C0 80 gives 0, below the 0x80 that a two-byte form must reach.
        if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        i += need + 1;
    }
    return 1;
}

// Parses frame by frame with the whole stream at hand. The order of the checks is part of the
// expected result, because a frame with several faults reports the first one found. A stream that
// ends inside a frame adds no event for it.
std::vector<Event> Model(std::string_view s) {
    std::vector<Event> events;
    auto fail = [&](int code) {
        events.push_back({Reader::kFail, std::to_string(code)});
        return events;
    };
    std::string message;
    bool inMessage = false;
    size_t pos = 0;
    for (;;) {
        if (s.size() - pos < 2) return events;
        unsigned char b0 = s[pos], b1 = s[pos + 1];
        bool fin = b0 & 0x80;
        int op = b0 & 0x0F;
        uint64_t len = b1 & 0x7F;
        bool control = op >= 8;
        // All checks down to the control length need only the first two bytes, so they come before
        // the wait for the rest of the header. A bad frame fails even if the stream stops right
        // there.
        if (b0 & 0x70) return fail(1002);
        if (!(b1 & 0x80)) return fail(1002);
        if (op == 2) return fail(1003);
        if (op != 0 && op != 1 && op != 8 && op != 9 && op != 10) return fail(1002);
        if (op == 1 && inMessage) return fail(1002);
        if (op == 0 && !inMessage) return fail(1002);
        if (control && (!fin || len > 125)) return fail(1002);
        size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
        // Waits for the long length and the four mask bytes together. A bad 8-byte length is
        // therefore reported only once the mask is there as well.
        if (s.size() - pos < 2 + ext + 4) return events;
        if (ext) {
            len = 0;
            for (size_t k = 0; k < ext; ++k)
                len = len << 8 | static_cast<unsigned char>(s[pos + 2 + k]);
            if (ext == 8 && (len >> 63)) return fail(1002);
        }
        const char* key = s.data() + pos + 2 + ext;
        pos += 2 + ext + 4;
        // The announced length is enough to fail, before any payload has arrived. The sum cannot
        // wrap, as len is below 2^63 by now.
        if (!control && message.size() + len > ws::kMaxMessage) return fail(1009);
        size_t have = s.size() - pos < len ? s.size() - pos : static_cast<size_t>(len);
        std::string payload(have, '\0');
        for (size_t k = 0; k < have; ++k) payload[k] = static_cast<char>(s[pos + k] ^ key[k & 3]);
        pos += have;
        if (!control) {
            message += payload;
            // Checks the text after each part, even of an unfinished frame, so bad bytes fail
            // early. A character cut at the end is allowed here, as later bytes may complete it.
            if (ModelUtf8(message) == 0) return fail(1007);
        }
        if (have < len) return events;
        // Control frames may arrive between the parts of a message. They leave message and
        // inMessage alone, so the text goes on afterwards.
        if (op == 9 || op == 10) {
            events.push_back({op == 9 ? Reader::kPing : Reader::kPong, payload});
        } else if (op == 8) {
            // A close without a payload is legal and is reported as 1005, the standard code for no
            // status given.
            if (payload.empty()) {
                events.push_back({Reader::kClose, "1005:"});
                return events;
            }
            if (payload.size() < 2) return fail(1002);
            // The code comes high byte first: 03 E8 is 1000.
            unsigned code = static_cast<unsigned char>(payload[0]) << 8 |
                            static_cast<unsigned char>(payload[1]);
            bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                         (code >= 3000 && code <= 4999);
            if (!valid) return fail(1002);
            if (ModelUtf8(payload.substr(2)) != 1) return fail(1007);
            events.push_back({Reader::kClose, std::to_string(code) + ":" + payload.substr(2)});
            return events;
        } else if (!fin) {
            inMessage = true;
        } else {
            inMessage = false;
            // At the final frame nothing can follow, so a character cut short, accepted until now,
            // is an error.
            if (ModelUtf8(message) != 1) return fail(1007);
            events.push_back({Reader::kText, message});
            message.clear();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the piece pattern; the rest is the stream.
    std::vector<size_t> pieces;
    // Makes four piece sizes from 1 to 23. A first byte of 0 gives v = 1, 10, 73, 514 and so the
    // sizes 2, 11, 5, 9.
    for (unsigned v = data[0] | 1u, k = 0; k < 4; ++k, v = v * 7 + 3) pieces.push_back(1 + v % 23);
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<Event> whole = Feed(stream, {});
    if (Feed(stream, {1}) != whole) Die("byte by byte differs from whole");
    if (Feed(stream, pieces) != whole) Die("pieces differ from whole");
    if (Model(stream) != whole) Die("reader differs from the model");
    return 0;
}
