// The WebSocket unit: the upgrade check and accept key, the frame reader
// (fed whole, byte by byte and in odd pieces, which must all agree) and the
// frame writer.
#include "net/WebSocket.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/ClientFrame.h"

namespace {

using Headers = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Handshake

TEST(WebSocketHandshake, AcceptKeyOfTheRfcSample) {
    // The accept key is the Base64 form of a SHA-1 digest over the client's key text and a fixed
    // GUID, so 20 digest bytes give these 28 characters. The key is hashed as text and is not
    // decoded first.
    EXPECT_EQ(ws::MakeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The key passed here ends in a blank, yet the head must carry the same accept value as above.
    // A blank left in the hashed text would give another digest, and the client would drop the
    // connection.
    EXPECT_EQ(ws::MakeSwitchingHead("dGhlIHNhbXBsZSBub25jZQ== "),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// The baseline request, which passes the check unchanged. Header names are in lower case because
// the tables below and CheckUpgrade look them up in that form. It is returned by value, so a
// caller may edit its copy freely.
Headers Browser() {
    return {
        {"host", "chat.example:8080"},         {"upgrade", "websocket"},
        {"connection", "keep-alive, Upgrade"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"sec-websocket-version", "13"},       {"origin", "http://chat.example:8080"}};
}

// Each row changes the baseline in as few headers as it can, so a wrong result points at one rule.
// The rows also fix the precedence: without a websocket Upgrade the answer is kNone, and a foreign
// Origin wins over a missing key.
TEST(WebSocketHandshake, UpgradeCheck) {
    using ws::EUpgrade;
    struct Row {
        const char* name;
        std::map<std::string, const char*> change;  // nullptr removes the header
        EUpgrade expected;
    };
    const Row rows[] = {
        {"a browser's request", {}, EUpgrade::kAccept},
        {"no Upgrade header: an ordinary GET", {{"upgrade", nullptr}}, EUpgrade::kNone},
        {"Upgrade to another protocol", {{"upgrade", "h2c"}}, EUpgrade::kNone},
        {"tokens match without case, trailing blanks",
         {{"upgrade", "WebSocket  "}, {"connection", "UPGRADE"}},
         EUpgrade::kAccept},
        {"Connection without the upgrade token", {{"connection", "keep-alive"}}, EUpgrade::kBad},
        {"no key", {{"sec-websocket-key", nullptr}}, EUpgrade::kBad},
        {"key of 15 bytes", {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ="}}, EUpgrade::kBad},
        {"key with a character outside Base64",
         {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZ*=="}},
         EUpgrade::kBad},
        {"no version", {{"sec-websocket-version", nullptr}}, EUpgrade::kBad},
        {"version 8", {{"sec-websocket-version", "8"}}, EUpgrade::kVersion},
        {"no Origin (not a browser)", {{"origin", nullptr}}, EUpgrade::kAccept},
        {"Origin of another host", {{"origin", "http://evil.example:8080"}}, EUpgrade::kForeign},
        {"Origin of another port", {{"origin", "http://chat.example:8081"}}, EUpgrade::kForeign},
        {"Origin differs only in case",
         {{"origin", "HTTP://Chat.Example:8080"}},
         EUpgrade::kAccept},
        {"default port written on one side only",
         {{"host", "chat.example"}, {"origin", "http://chat.example:80"}},
         EUpgrade::kAccept},
        {"https page through a TLS proxy: Host has the implied port",
         {{"host", "chat.example"}, {"origin", "https://chat.example"}},
         EUpgrade::kAccept},
        {"https origin, Host names port 80",
         {{"host", "chat.example:80"}, {"origin", "https://chat.example"}},
         EUpgrade::kForeign},
        {"Origin null", {{"origin", "null"}}, EUpgrade::kForeign},
        {"Origin but no Host", {{"host", nullptr}}, EUpgrade::kForeign},
        {"Origin with a path", {{"origin", "http://chat.example:8080/x"}}, EUpgrade::kForeign},
        {"foreign Origin refused before other faults",
         {{"origin", "http://evil.example"}, {"sec-websocket-key", nullptr}},
         EUpgrade::kForeign},
        {"IPv6 literal",
         {{"host", "[::1]:8080"}, {"origin", "http://[::1]:8080"}},
         EUpgrade::kAccept},
        {"IPv6 literal, other port",
         {{"host", "[::1]:8080"}, {"origin", "http://[::1]"}},
         EUpgrade::kForeign},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row keeps one row's removed or altered headers out of the next.
        Headers h = Browser();
        for (auto& [name, value] : row.change) {
            if (value)
                h[name] = value;
            else
                h.erase(name);
        }
        // The cast lets a failure print plain numbers, as a scoped enum has no stream output of
        // its own; the row name says which case it was.
        EXPECT_EQ(static_cast<int>(ws::CheckUpgrade(h)), static_cast<int>(row.expected))
            << row.name;
    }
}

// Behind a TLS proxy the browser's page is https://name:8443 while the
// request reaches us as Host "name"; the proxy states the rest. The same
// headers from a peer that is not a trusted proxy change nothing.
TEST(WebSocketHandshake, OriginThroughAProxy) {
    using ws::EUpgrade;
    // One set of headers gets two verdicts, and the only difference between them is the flag
    // passed to CheckUpgrade. A row where both verdicts agree shows that the forwarded headers did
    // not matter there.
    struct Row {
        const char* name;
        std::map<std::string, const char*> change;  // over Browser(); nullptr removes
        EUpgrade direct;                             // from any other peer
        EUpgrade proxied;                            // from a trusted proxy
        const char* site;                            // SiteOfRequest via the proxy
    };
    // In the first row Host has no port and the page is https, so a direct peer is compared as
    // port 443 against 8443 and refused. Through the proxy the port comes from X-Forwarded-Port,
    // 8443, and the sites match. The forged-host row shows how much hangs on the flag: once it is
    // set, X-Forwarded-Host replaces Host entirely, so it may be set only for peers that are known
    // proxies.
    const Row rows[] = {
        {"nginx: Host $host, X-Forwarded-Proto $scheme, X-Forwarded-Port $server_port",
         {{"host", "chat.example"}, {"origin", "https://chat.example:8443"},
          {"x-forwarded-proto", "https"}, {"x-forwarded-port", "8443"}},
         EUpgrade::kForeign, EUpgrade::kAccept, "https://chat.example:8443"},
        {"X-Forwarded-Host names the site, Host is the upstream's",
         {{"host", "127.0.0.1:8080"}, {"origin", "https://chat.example:8443"},
          {"x-forwarded-host", "chat.example"}, {"x-forwarded-proto", "https"},
          {"x-forwarded-port", "8443"}},
         EUpgrade::kForeign, EUpgrade::kAccept, "https://chat.example:8443"},
        {"a port in X-Forwarded-Host wins over X-Forwarded-Port",
         {{"host", "x"}, {"origin", "https://chat.example:8443"},
          {"x-forwarded-host", "chat.example:8443"}, {"x-forwarded-proto", "https"},
          {"x-forwarded-port", "443"}},
         EUpgrade::kForeign, EUpgrade::kAccept, "https://chat.example:8443"},
        {"standard port, no X-Forwarded-Port: the scheme's default",
         {{"host", "chat.example"}, {"origin", "https://chat.example"},
          {"x-forwarded-proto", "https"}},
         EUpgrade::kAccept, EUpgrade::kAccept, "https://chat.example:443"},
        {"an http page where the proxy says https",
         {{"host", "chat.example"}, {"origin", "http://chat.example:443"},
          {"x-forwarded-proto", "https"}},
         EUpgrade::kForeign, EUpgrade::kForeign, "https://chat.example:443"},
        {"another site's page through the proxy",
         {{"host", "chat.example"}, {"origin", "https://evil.example:8443"},
          {"x-forwarded-proto", "https"}, {"x-forwarded-port", "8443"}},
         EUpgrade::kForeign, EUpgrade::kForeign, "https://chat.example:8443"},
        {"a forged X-Forwarded-Host for another site's page",
         {{"host", "chat.example:8080"}, {"origin", "http://evil.example"},
          {"x-forwarded-host", "evil.example"}},
         EUpgrade::kForeign, EUpgrade::kAccept, "http://evil.example:80"},
        {"the first entry of a list, case and blanks aside",
         {{"host", "chat.example"}, {"origin", "https://chat.example:8443"},
          {"x-forwarded-proto", "HTTPS , http"}, {"x-forwarded-port", " 8443, 80"}},
         EUpgrade::kForeign, EUpgrade::kAccept, "https://chat.example:8443"},
        {"an unknown proto and a port that is no port are ignored",
         {{"host", "chat.example:8080"}, {"origin", "http://chat.example:8080"},
          {"x-forwarded-proto", "gopher"}, {"x-forwarded-port", "99999"}},
         EUpgrade::kAccept, EUpgrade::kAccept, "http://chat.example:8080"},
    };
    for (const Row& row : rows) {
        Headers h = Browser();
        for (auto& [name, value] : row.change) {
            if (value)
                h[name] = value;
            else
                h.erase(name);
        }
        EXPECT_EQ(static_cast<int>(ws::CheckUpgrade(h)), static_cast<int>(row.direct)) << row.name;
        // The flag makes the X-Forwarded headers count; by default, as in the call above, they are
        // ignored.
        EXPECT_EQ(static_cast<int>(ws::CheckUpgrade(h, true)), static_cast<int>(row.proxied))
            << row.name;
        std::string scheme = h["origin"].substr(0, h["origin"].find("://"));
        EXPECT_EQ(ws::SiteOfRequest(h, true, scheme).text, row.site) << row.name;
    }
}

// ---------------------------------------------------------------------------
// Frames

// A client frame as a browser sends it: masked with a fixed key unless told.
std::string Frame(uint8_t first, std::string_view payload, bool masked = true, int lengthForm = 0) {
    // A lengthForm of 64 forces the eight-byte length field even on a short payload, which a
    // reader has to accept as well.
    return support::ClientFrame(first, payload, masked, lengthForm);
}

// The top bit of a frame's first byte marks the last frame of a message, and the low four bits
// hold the opcode. 0x81 is thus a whole text message, 0x01 the start of a fragmented one, 0x00 a
// middle piece and 0x80 its end. The three bits between, such as 0x40, are reserved.
constexpr uint8_t FIN = 0x80;
std::string Text(std::string_view s) { return Frame(FIN | 0x1, s); }
// The code goes first, high byte before low: 1000 is 0x03E8 and becomes the bytes 03 E8. The
// reason text follows directly. Codes that may not be sent are built too, since the reader has to
// refuse them.
std::string Close(uint16_t code, std::string_view reason = "") {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xFF);
    p.append(reason);
    // FIN is set because a control frame may not be fragmented.
    return Frame(FIN | 0x8, p);
}
// Only a header: the reader must decide before any payload arrives.
std::string HeadOnly(uint8_t first, uint64_t len) {
    std::string out;
    out += static_cast<char>(first);
    // 0x80 is the mask bit, and 127 says that the length follows in eight bytes.
    out += static_cast<char>(0x80 | 127);
    // Network byte order: the shift runs from 56 down to 0, so the highest byte goes out first.
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((len >> s) & 0xFF);
    // The four mask bytes complete the 14-byte header, so a reader has all it needs to judge the
    // length although no payload follows.
    out += std::string(4, '\x01');
    return out;
}

// One message "ab" of n frames, the middle ones empty; without fin the
// last continuation does not end it either.
std::string FramesOf(size_t n, bool fin = true) {
    // For n = 4 this gives "a", two empty continuations and "b". The first and last frames are
    // always written, so n must be at least 2.
    std::string out = Frame(0x1, "a");
    for (size_t i = 2; i < n; ++i) out += Frame(0x0, "");
    return out + Frame(fin ? (FIN | 0x0) : 0x0, "b");
}

// Cuts long payloads down to 20 characters and the length, so 300 times "x" becomes twenty of them
// and "...(300)". Expected and actual text both go through it, which keeps failures readable but
// compares only the start and the size of long payloads.
std::string Shorten(const std::string& s) {
    return s.size() > 40 ? s.substr(0, 20) + "...(" + std::to_string(s.size()) + ")" : s;
}

// Every event the reader gives for the stream fed in pieces of `piece`
// bytes (0: whole), joined with " | ".
std::string Events(const std::string& stream, size_t piece) {
    // One reader serves the whole stream, because it must remember half-read headers, masks and
    // characters between pieces.
    ws::CWebSocketReader reader;
    std::string out;
    size_t at = 0;
    bool done = false;
    while (!done && at < stream.size()) {
        // The last piece is whatever remains: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1.
        size_t n = piece ? std::min(piece, stream.size() - at) : stream.size() - at;
        const char* p = stream.data() + at;
        const char* end = p + n;
        // A piece can hold several frames. Read returns at each event with p moved past what it
        // used, so it is called again until it asks for more; leaving after one event would lose
        // the second of two messages sent back to back.
        for (;;) {
            auto e = reader.Read(p, end);
            if (e == ws::CWebSocketReader::kMore) break;
            if (!out.empty()) out += " | ";
            switch (e) {
                case ws::CWebSocketReader::kText:
                    out += "text:" + Shorten(reader.Message());
                    break;
                case ws::CWebSocketReader::kPing:
                    out += "ping:" + reader.Control();
                    break;
                case ws::CWebSocketReader::kPong:
                    out += "pong:" + reader.Control();
                    break;
                // Close and fail both end the stream: the reader is not called again, so bytes
                // after them produce no event.
                case ws::CWebSocketReader::kClose:
                    out += "close:" + std::to_string(reader.CloseCode()) + ":" +
                           std::string(reader.CloseReason());
                    done = true;
                    break;
                case ws::CWebSocketReader::kFail:
                    out += "fail:" + std::to_string(reader.FailCode());
                    done = true;
                    break;
                default:
                    break;
            }
            // A break inside the switch leaves only the switch, so done is what carries the end
            // out of this loop and the outer one.
            if (done) break;
        }
        // On kMore the reader must have taken every byte and kept partial data itself, because the
        // caller moves on and does not offer those bytes again. Only after a close or a failure
        // may input remain.
        EXPECT_TRUE(done || p == end) << "input left unread";
        at += n;
    }
    return out;
}

TEST(WebSocketReader, Frames) {
    // The sizes pick the length field: 300 is above 125 and needs the 16-bit form, and 70000 is
    // above 65535 and needs the 64-bit form.
    const std::string big16(300, 'x');
    const std::string big64(70000, 'y');
    // 614,400 bytes. A second fragment of the same size brings the message to 1,228,800, and that
    // one is sent as a bare header, so the refusal must come from adding its announced length to
    // what is already held.
    const std::string half(600 * 1024, 'z');
    const std::string full(ws::kMaxMessage, 'm');
    struct Row {
        const char* name;
        std::string stream;
        std::string expected;
    };
    // UTF-8 state has to survive frame borders: E3 81 in one fragment and 82 in the next are one
    // character, while the same two bytes at the end of a message are an error. A byte that can
    // never be valid fails in its own fragment, without waiting for the last. The length with its
    // top bit set must give 1002 and not 1009, so that test comes before the size bound. Empty
    // continuations count as frames, and the count starts again with each message.
    const Row rows[] = {
        {"one text frame", Text("CMD:MSG\nDAT:hi"), "text:CMD:MSG\nDAT:hi"},
        {"Japanese text", Text("こんにちは"), "text:こんにちは"},
        {"empty text", Text(""), "text:"},
        {"7-bit length at its top, 125", Text(std::string(125, 'a')),
         "text:" + Shorten(std::string(125, 'a'))},
        {"16-bit length", Text(big16), "text:" + Shorten(big16)},
        {"64-bit length", Text(big64), "text:" + Shorten(big64)},
        {"64-bit form for a short payload", Frame(FIN | 0x1, "ok", true, 64), "text:ok"},
        {"two messages back to back", Text("a") + Text("b"), "text:a | text:b"},
        {"fragments joined", Frame(0x1, "CMD:") + Frame(0x0, "MS") + Frame(FIN | 0x0, "G"),
         "text:CMD:MSG"},
        {"a character split across fragments", Frame(0x1, "\xE3\x81") + Frame(FIN | 0x0, "\x82"),
         "text:\xE3\x81\x82"},
        {"ping inside a fragmented message",
         Frame(0x1, "ab") + Frame(FIN | 0x9, "p") + Frame(FIN | 0x0, "c"), "ping:p | text:abc"},
        {"ping and pong", Frame(FIN | 0x9, "hello") + Frame(FIN | 0xA, ""), "ping:hello | pong:"},
        {"ping of 125 bytes", Frame(FIN | 0x9, std::string(125, 'p')),
         "ping:" + std::string(125, 'p')},
        {"close with code and reason", Close(1000, "bye"), "close:1000:bye"},
        {"close without payload", Frame(FIN | 0x8, ""), "close:1005:"},
        {"nothing read after close", Close(1001) + Text("late"), "close:1001:"},
        {"message of exactly the bound", Text(full), "text:" + Shorten(full)},

        {"unmasked frame", Frame(FIN | 0x1, "hi", false), "fail:1002"},
        {"binary frame", Frame(FIN | 0x2, "\x01\x02"), "fail:1003"},
        {"reserved bit set", Frame(FIN | 0x40 | 0x1, "hi"), "fail:1002"},
        {"unknown opcode", Frame(FIN | 0x3, "hi"), "fail:1002"},
        {"unknown control opcode", Frame(FIN | 0xB, ""), "fail:1002"},
        {"continuation without a start", Frame(FIN | 0x0, "x"), "fail:1002"},
        {"new text inside a fragmented message", Frame(0x1, "a") + Text("b"), "fail:1002"},
        {"fragmented ping", Frame(0x9, "p"), "fail:1002"},
        {"control frame of 126 bytes", Frame(FIN | 0x9, std::string(126, 'p')), "fail:1002"},
        {"64-bit length with its top bit set", HeadOnly(FIN | 0x1, 1ull << 63), "fail:1002"},
        {"one byte over the bound, by the header alone", HeadOnly(FIN | 0x1, ws::kMaxMessage + 1),
         "fail:1009"},
        {"fragments adding up past the bound", Frame(0x1, half) + HeadOnly(FIN | 0x0, half.size()),
         "fail:1009"},
        {"a message of the most frames", FramesOf(ws::kMaxMessageFrames), "text:ab"},
        {"the frame bound holds per message",
         FramesOf(ws::kMaxMessageFrames) + FramesOf(ws::kMaxMessageFrames), "text:ab | text:ab"},
        {"empty continuations past the frame bound", FramesOf(ws::kMaxMessageFrames + 1, false),
         "fail:1008"},
        {"invalid UTF-8 fails at once", Frame(0x1, "ok\xFF") + Frame(FIN | 0x0, "more"),
         "fail:1007"},
        {"overlong form", Text("\xC0\xAF"), "fail:1007"},
        {"surrogate", Text("\xED\xA0\x80"), "fail:1007"},
        {"past U+10FFFF", Text("\xF4\x90\x80\x80"), "fail:1007"},
        {"message ends inside a character", Text("a\xE3\x81"), "fail:1007"},
        {"messages before a fault still count", Text("first") + Frame(FIN | 0x1, "x", false),
         "text:first | fail:1002"},
        {"close with a one-byte payload", Frame(FIN | 0x8, "\x03"), "fail:1002"},
        {"close with code 1005 (never on the wire)", Close(1005), "fail:1002"},
        {"close with a reserved code", Close(2000), "fail:1002"},
        {"close with an application code", Close(4000, "app"), "close:4000:app"},
        {"close reason not UTF-8", Close(1000, "\xFF"), "fail:1007"},
    };
    for (const Row& row : rows) {
        // Pieces of 1 cut every header, mask and character apart, 3 puts the cuts at shifting
        // places within them, and 1000 splits only the longer streams.
        for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(1000)}) {
            EXPECT_EQ(Events(row.stream, piece), row.expected)
                << row.name << " (pieces of " << piece << ")";
        }
    }
}

// With binary accepted (a file being shared), its bytes come piece by
// piece and are never gathered: "bin:" and the bytes of consecutive pieces.
TEST(WebSocketReader, BinaryStreamsWhenAccepted) {
    const std::string big(3 * 1024 * 1024, 'B');  // past the text message bound
    struct Row {
        const char* name;
        std::string stream;
        std::string expected;
    } rows[] = {
        {"one frame", Frame(FIN | 0x2, "\x01\x00\xFF"), "bin:\x01\x00\xFF"},
        {"not UTF-8 and fine", Frame(FIN | 0x2, "\xC0\xAF"), "bin:\xC0\xAF"},
        {"fragments with a ping between",
         Frame(0x2, "ab") + Frame(FIN | 0x9, "p") + Frame(FIN | 0x0, "cd"),
         "bin:ab | ping:p | bin:cd"},
        {"empty frames give nothing", Frame(FIN | 0x2, "") + Text("t"), "text:t"},
        {"larger than a text message may be", Frame(FIN | 0x2, big), "bin:" + Shorten(big)},
        {"then text again", Frame(FIN | 0x2, "x") + Text("y"), "bin:x | text:y"},
        {"text inside a binary message", Frame(0x2, "x") + Text("y"), "bin:x | fail:1002"},
        {"binary inside a text message", Frame(0x1, "x") + Frame(FIN | 0x2, "y"), "fail:1002"},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(100000)}) {
            // The big row is over three million bytes, and feeding it singly would take as many
            // rounds for little gain. Pieces of 7 still cut its header, in about 450,000 rounds.
            if (piece == 1 && row.stream.size() > 100000) continue;
            ws::CWebSocketReader reader;
            // Binary is refused until this is called, as the 1003 row above shows, so it must come
            // before the first Read.
            reader.AcceptBinary(true);
            std::string out, bytes;
            size_t nLargest = 0;
            // How many kBinary events a payload gives depends on how the input was cut. Joining
            // neighbouring pieces until another event or the end makes the result the same for
            // every piece size, and writing nothing for no bytes lets empty frames leave no trace.
            auto flush = [&] {
                if (bytes.empty()) return;
                out += (out.empty() ? "" : " | ") + std::string("bin:") + Shorten(bytes);
                bytes.clear();
            };
            bool done = false;
            for (size_t at = 0; !done && at < row.stream.size();) {
                size_t n = piece ? std::min(piece, row.stream.size() - at) : row.stream.size() - at;
                const char* p = row.stream.data() + at;
                const char* end = p + n;
                for (auto e = reader.Read(p, end); e != ws::CWebSocketReader::kMore;
                     e = reader.Read(p, end)) {
                    if (e == ws::CWebSocketReader::kBinary) {
                        // The piece is copied out before the next Read. The continue still runs
                        // the loop's own Read step, so no event is skipped.
                        bytes += reader.Piece();
                        nLargest = std::max(nLargest, reader.Piece().size());
                        continue;
                    }
                    // Bytes gathered so far came before this event and must be written before it,
                    // as in "bin:ab | ping:p | bin:cd".
                    flush();
                    out += out.empty() ? "" : " | ";
                    if (e == ws::CWebSocketReader::kText) out += "text:" + reader.Message();
                    if (e == ws::CWebSocketReader::kPing) out += "ping:" + reader.Control();
                    if (e == ws::CWebSocketReader::kFail) {
                        out += "fail:" + std::to_string(reader.FailCode());
                        done = true;
                        break;
                    }
                }
                at += n;
            }
            // A stream that ends in binary data has no later event to write out the last bytes.
            flush();
            EXPECT_EQ(out, row.expected) << row.name << " (pieces of " << piece << ")";
            // Holds even when the 3 MiB payload is handed over whole, so it has to come out in at
            // least 48 pieces.
            EXPECT_LE(nLargest, 64u * 1024) << row.name;
            // The reader's own buffer must not grow with the payload; for text it does, since a
            // message is gathered before it is reported.
            EXPECT_LT(reader.Capacity(), 64u * 1024) << row.name;
        }
    }
}

TEST(WebSocketReader, ControlFrameNeedsNoFurtherBytes) {
    // A ping at the very end of what was read must be answered now, not
    // when the next bytes arrive.
    ws::CWebSocketReader reader;
    // An empty masked ping is just two header bytes and four mask bytes. The frame is complete as
    // soon as its header is, so a reader that waits for payload before it reports would stall
    // here.
    std::string s = Frame(FIN | 0x9, "");
    const char* p = s.data();
    EXPECT_EQ(reader.Read(p, p + s.size()), ws::CWebSocketReader::kPing);
    // The event must come with all six bytes used, or the caller would offer some of them again.
    EXPECT_EQ(p, s.data() + s.size());
}

TEST(WebSocketReader, LargeMessageBufferIsGivenBack) {
    ws::CWebSocketReader reader;
    // Both messages sit in one input, so the second is read with the buffer the first one made
    // large.
    std::string s = Text(std::string(200000, 'q')) + Text("small");
    const char* p = s.data();
    const char* end = p + s.size();
    EXPECT_EQ(reader.Read(p, end), ws::CWebSocketReader::kText);
    EXPECT_GE(reader.Capacity(), 200000u);
    EXPECT_EQ(reader.Read(p, end), ws::CWebSocketReader::kText);
    // The buffer is given back on request, here once both messages are finished. Without the call,
    // one large message could keep its 200,000 bytes in use for as long as the reader lives.
    reader.Shrink();
    EXPECT_LT(reader.Capacity(), 4096u);
}

// ---------------------------------------------------------------------------
// Writer

std::string Hex(std::string_view s, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // The second condition allows an n beyond the end, so the callers below pass 99 to mean the
    // whole string.
    for (size_t i = 0; i < n && i < s.size(); ++i) {
        if (i) out += ' ';
        // Plain char may be signed, and 0x88 would then shift to a negative index into the digits.
        out += kDigits[static_cast<unsigned char>(s[i]) >> 4];
        out += kDigits[static_cast<unsigned char>(s[i]) & 15];
    }
    return out;
}

TEST(WebSocketWriter, LengthForms) {
    struct Row {
        size_t len;
        std::string head;  // first bytes in hex
        size_t headSize;
    };
    // The lengths lie on both sides of each change of form: 125 is the last to fit in seven bits,
    // 126 needs two more bytes, and 65536 needs eight. The second byte stays below 0x80 throughout
    // because a server sends its frames without a mask.
    const Row rows[] = {
        {0, "81 00", 2},
        {125, "81 7d", 2},
        {126, "81 7e 00 7e", 4},
        {65535, "81 7e ff ff", 4},
        {65536, "81 7f 00 00 00 00 00 01 00 00", 10},
    };
    for (const Row& row : rows) {
        std::string out;
        ws::AppendFrame(out, ws::kOpText, std::string(row.len, 'a'));
        EXPECT_EQ(Hex(out, row.headSize), row.head) << row.len;
        // The exact total shows that the payload follows the head at once, with no four-byte mask
        // between them.
        EXPECT_EQ(out.size(), row.headSize + row.len) << row.len;
    }
}

TEST(WebSocketWriter, CloseFrames) {
    // 0x88 is FIN with the close opcode, 02 the payload length, and 03 ea the code 1002 with its
    // high byte first.
    EXPECT_EQ(Hex(ws::MakeCloseFrame(1002), 99), "88 02 03 ea");
    EXPECT_EQ(Hex(ws::MakeCloseFrame(1000, "ok"), 99), "88 04 03 e8 6f 6b");
    // No status becomes an empty payload, because 1005 may not appear on the wire. It mirrors the
    // reader, which reports 1005 for a close without payload.
    EXPECT_EQ(Hex(ws::MakeCloseFrame(ws::kCloseNoStatus), 99), "88 00");
    // A long reason is cut to fit a control frame, never inside a character.
    std::string reason;
    // Sixty characters of three bytes make 180 bytes. A control payload holds 125, of which the
    // code takes two, so 123 bytes or 41 characters are left for the reason.
    for (int i = 0; i < 60; ++i) reason += "\xE3\x81\x82";
    std::string frame = ws::MakeCloseFrame(1001, reason);
    ASSERT_LE(frame.size(), 2 + ws::kMaxControl);
    // The first four bytes are the two-byte head and the close code, which are not text; only the
    // reason after them must be valid UTF-8.
    EXPECT_TRUE(ws::IsUtf8(std::string_view(frame).substr(4)));
    EXPECT_EQ((frame.size() - 4) % 3, 0u);
}

TEST(WebSocketUtf8, Check) {
    struct Row {
        std::string text;
        bool ok;
    };
    // The valid rows are the lowest and highest code points of the longer forms, and the invalid
    // ones lie just beyond. C1 BF would spell U+007F in two bytes where one is enough, ED BF BF
    // would be the surrogate U+DFFF, and in E3 41 82 the middle byte is the letter A, not a
    // continuation.
    const Row rows[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xC2\x80", true},           // U+0080
        {"\xDF\xBF", true},           // U+07FF
        {"\xE0\xA0\x80", true},       // U+0800
        {"\xEF\xBF\xBF", true},       // U+FFFF
        {"\xF0\x90\x80\x80", true},   // U+10000
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xED\xBF\xBF", false},      // surrogate
        {"\xF5\x80\x80\x80", false},  // past the range
        {"\x80", false},              // lone continuation
        {"\xE3\x81", false},          // cut short
        {"\xE3\x41\x82", false},      // continuation missing
    };
    // The text is shown in hex because the invalid rows could not be printed readably.
    for (const Row& row : rows) EXPECT_EQ(ws::IsUtf8(row.text), row.ok) << Hex(row.text, 9);
}

}  // namespace
