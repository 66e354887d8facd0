// The chat block parser fed arbitrary bytes in arbitrary pieces: whole,
// byte by byte, in the receive size and in pieces chosen by the input must
// all give the same blocks, and the blocks must be those of a plain model
// of the framing. The piece-fed connection also dispatches its blocks into
// a document with two channels, so the chat commands run on fuzzed values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "chat/ChatSocket.h"
#include "core/MorvalenDoc.h"
#include "platform/EventLoop.h"
#include "text/KanjiCode.h"
#include "text/PasswordDigest.h"

namespace {

using Block = std::map<std::string, std::string>;

// The member's framing, each block recorded before (or instead of) its
// dispatch.
class CRecorder : public net::IProtocol {
public:
    CRecorder(CConnection& conn, bool bDispatch) : member(conn), m_bDispatch(bDispatch) {}
    void OnInput(const char* data, size_t len) override {
        member.Lines().Consume(member.Conn(), *this, data, len);
        member.NoteHeldInput();
    }
    bool IsOutputEnd() const override { return member.IsFinishing(); }
    size_t HeldInput() const override { return member.HeldInput(); }
    void ReleaseHeldInput() override { member.ReleaseHeldInput(); }
    // The line reader's, the member's own except at a block's end.
    void OnHeaderLine(const std::string& line) { member.OnHeaderLine(line); }
    bool OnLineTooLong() { return member.OnLineTooLong(); }
    void OnBlockEnd(std::string_view) {
        blocks.push_back(member.Header());
        if (m_bDispatch) member.Dispatch();
    }
    CChatSocket member;
    std::vector<Block> blocks;

private:
    bool m_bDispatch;
};

CMorvalenDoc& Doc() {
    static CMorvalenDoc* doc = [] {
        auto* d = new CMorvalenDoc;
        platform::CSettingValues::PutInForce(platform::CSettingValues::InForce().With(
            chat::g_chatLogDir, "/nonexistent-morvalen-fuzz/"));  // logs fail quietly
        CChannel lobby("lobby", d);
        lobby.SetMessage("welcome\r\nline two");
        d->AddChannel(lobby);
        CChannel locked("locked", d);
        locked.SetPassword(MakePasswordDigest("K1"));
        d->AddChannel(locked);
        return d;
    }();
    return *doc;
}

// What the framing should make of the stream, written the obvious way.
std::vector<Block> Model(std::string_view stream) {
    std::vector<Block> blocks;
    Block current;
    std::string line;
    size_t blockBytes = 0;
    for (char c : stream) {
        if (c == '\r') continue;
        if (c != '\n') {
            line += c;
            if (line.size() > net::CLineReader::kMaxLine) return blocks;
            continue;
        }
        if (line.empty()) {
            blocks.push_back(current);
            current.clear();
            blockBytes = 0;
            continue;
        }
        blockBytes += line.size() + 1;
        if (blockBytes > net::CLineReader::kMaxBlock) return blocks;
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = ConvertKanjiCode(std::string_view(line).substr(colon + 1),
                                                 KANJI_SJIS, NEWLINE_NONE);
            value.erase(0, 2);
            current[line.substr(0, colon)] = value;
        }
        line.clear();
    }
    return blocks;
}

// bClosing: the connection marked itself to close (a dispatched command
// ended it), after which no line may be handed on.
template <class Cuts>
std::vector<Block> Feed(std::string_view stream, bool bDispatch, Cuts nextPiece,
                        bool* pClosing = nullptr) {
    auto* conn = new CConnection(bDispatch ? &Doc() : nullptr);
    auto recorder = std::make_unique<CRecorder>(*conn, bDispatch);
    CRecorder* sock = recorder.get();
    conn->SetProtocol(std::move(recorder));
    size_t at = 0;
    // A connection marked to close reads no further input.
    while (at < stream.size() && !sock->member.IsFinishing() &&
           sock->member.ConnState() != CConnection::EConnState::kClosed) {
        size_t n = std::min(nextPiece(), stream.size() - at);
        sock->OnInput(stream.data() + at, n);
        at += n;
    }
    std::vector<Block> blocks = std::move(sock->blocks);
    if (pClosing) *pClosing = sock->member.IsFinishing();
    if (sock->member.Channel()) sock->member.Channel()->Leave(&sock->member);
    sock->member.Release();
    platform::CEventLoop::Instance().RunOnce(0);  // deferred closes and the destruction
    return blocks;
}

std::string Describe(const std::vector<Block>& blocks) {
    std::string s;
    for (const Block& b : blocks) {
        s += "{";
        for (const auto& [k, v] : b) {
            for (unsigned char c : k + "=" + v) {
                char hex[8];
                snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
                s += hex;
            }
            s += ";";
        }
        s += "}\n";
    }
    return s;
}

void Check(const char* how, const std::vector<Block>& got, const std::vector<Block>& want) {
    if (got == want) return;
    fprintf(stderr, "blocks differ when fed %s\n--- got\n%s--- want\n%s", how,
            Describe(got).c_str(), Describe(want).c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the piece sizes, the rest is the stream.
    uint32_t seed = data[0] * 2654435761u + 1;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<Block> want = Model(stream);
    Check("whole", Feed(stream, false, [&] { return stream.size(); }), want);
    Check("byte by byte", Feed(stream, false, [] { return size_t{1}; }), want);
    Check("in receive-size pieces",
          Feed(stream, false, [] { return size_t(CConnection::kRecvSize); }), want);

    // Dispatching may end the connection; then the blocks stop there.
    bool closing = false;
    std::vector<Block> got = Feed(
        stream, true,
        [&] {
            seed = seed * 1103515245u + 12345u;
            return size_t((seed >> 16) % 17 + 1);
        },
        &closing);
    if (closing && got.size() < want.size()) want.resize(got.size());
    Check("in random pieces, dispatching", got, want);
    return 0;
}
