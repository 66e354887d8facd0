// The HTTP request path: request line, DecodePath, ParseQuery, the path
// resolver and routing, on a real document root with files beside it that
// must never be served. Properties: a resolved path is under the root or the
// request is refused; nothing from outside the root reaches the answer; the
// request is read the same whole and in pieces; the resolver's output is
// clean and resolves to itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "chat/ChatSettings.h"
#include "core/MorvalenDoc.h"
#include "platform/EventLoop.h"
#include "platform/PathResolve.h"
#include "web/HttpSocket.h"
#include "web/WebSettings.h"

namespace {

const char kSecret[] = "SECRET-OUTSIDE-ROOT";

void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// base/www is the root; base/secret.txt and base/www2/ lie beside it.
struct CFixture {
    std::string base;
    CMorvalenDoc* doc = nullptr;
    web::CRouter router;

    CFixture() {
        char tmpl[] = "/tmp/morvalen-fuzz-http.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        base = tmpl;
        for (const char* d : {"/www", "/www/sub", "/www/empty", "/www2", "/sys"})
            mkdir((base + d).c_str(), 0755);
        Put(base + "/www/a.txt", "inside a");
        Put(base + "/www/index.htm", "<p>###REQUEST### ###SERVERNAME### ###CHATPORT###</p>");
        Put(base + "/www/sub/index.html", "inside sub");
        Put(base + "/secret.txt", kSecret);
        Put(base + "/secret.htm", kSecret);
        Put(base + "/www2/a.txt", kSecret);
        for (const char* code : {"400", "403", "404", "503"})
            Put(base + "/sys/" + code + ".htm", std::string(code) + " ###REQUEST###");
        doc = new CMorvalenDoc;
        platform::CSettingValues::PutInForce(
            platform::CSettingValues::InForce().With(web::g_webRoot, base + "/www/"));
        platform::CSettingValues::PutInForce(
            platform::CSettingValues::InForce().With(web::g_systemDir, base + "/sys/"));
        platform::CSettingValues::PutInForce(
            platform::CSettingValues::InForce().With(chat::g_chatLogDir, base + "/chat_log/"));
    }
};

CFixture& Fixture() {
    static CFixture* f = new CFixture;
    return *f;
}

[[noreturn]] void Fail(const char* what, std::string_view input, const std::string& detail) {
    fprintf(stderr, "%s\n  input: ", what);
    for (unsigned char c : input) fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    fprintf(stderr, "\n  %s\n", detail.c_str());
    abort();
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

void CheckResolver(std::string_view path) {
    std::string out;
    if (!platform::ResolveFullPath(path, out)) return;
    if (out.empty() || out.front() != '/') Fail("resolved path is not absolute", path, out);
    if (out.size() > platform::kMaxFullPath) Fail("resolved path too long", path, out);
    if (out.find('\\') != std::string::npos || out.find("//") != std::string::npos ||
        out.find("/./") != std::string::npos || out.find("/../") != std::string::npos ||
        out.ends_with("/.") || out.ends_with("/.."))
        Fail("resolved path not clean", path, out);
    bool trailing = path.empty() || IsSep(path.back());
    if (out != "/" && (out.back() == '/') != trailing)
        Fail("trailing separator not kept", path, out);
    std::string again;
    if (!platform::ResolveFullPath(out, again) || again != out)
        Fail("resolving twice changes the path", path, out + " -> " + again);
}

struct CAnswer {
    std::string text;
    std::string path, query;
    std::map<std::string, std::string> params, header;
};

CAnswer Request(std::string_view stream, size_t piece) {
    auto* conn = new CConnection(Fixture().doc);
    auto exchange = std::make_unique<CHttpSocket>(*conn, Fixture().router);
    CHttpSocket* sock = exchange.get();
    conn->SetProtocol(std::move(exchange));
    // After routing (or a refused request line) the socket reads nothing more.
    for (size_t at = 0; at < stream.size() && !sock->IsReceiveShut() && !sock->IsFinishing();
         at += piece)
        sock->ConsumeInput(stream.data() + at, std::min(piece, stream.size() - at));
    CAnswer a{std::string(sock->Output().Data(), sock->Output().Pending()), sock->Request().Path(),
              sock->Request().Query(), sock->Request().Params(), sock->Header()};
    sock->Release();
    platform::CEventLoop::Instance().RunOnce(0);
    return a;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find('\r')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    CFixture& fx = Fixture();
    const std::string& root = web::g_webRoot.Get();

    CheckResolver(input);
    CheckResolver(root + std::string(input));

    CAnswer whole = Request(input, input.size() ? input.size() : 1);
    // Pages echo the request path (as routing left it), so a path that
    // spells the marker itself proves nothing.
    if (whole.text.find(kSecret) != std::string::npos &&
        whole.path.find(kSecret) == std::string::npos)
        Fail("a file outside the root was served", input, StatusLine(whole.text));
    for (const auto& [name, value] : whole.params)
        for (char c : name)
            if ((c >= 'A' && c <= 'Z') || c == '&' || c == '=')
                Fail("parameter name not lower-cased or not split", input, name);
    if (whole.path.find('\0') != std::string::npos) Fail("zero byte in the path", input, "");

    // The decision routing made must agree with the resolver: a path it
    // accepted lies below the root at a component boundary.
    std::string full;
    bool accepted = platform::ResolveFullPath(root + whole.path, full) &&
                    full.compare(0, root.size(), root) == 0;
    bool served = whole.text.starts_with("HTTP/1.0 200") || whole.text.starts_with("HTTP/1.0 301");
    if (served && whole.path.find("MorvalenLog.zip") == std::string::npos && !accepted)
        Fail("answered a path the resolver puts outside the root", input,
             whole.path + " -> " + full);
    if (accepted && (root.back() != '/' || full.find("/../") != std::string::npos))
        Fail("accepted path escapes the root", input, full);

    for (size_t piece : {size_t{1}, size_t{7}}) {
        CAnswer cut = Request(input, piece);
        if (StatusLine(cut.text) != StatusLine(whole.text) || cut.path != whole.path ||
            cut.query != whole.query || cut.params != whole.params || cut.header != whole.header)
            Fail("the request reads differently in pieces", input,
                 StatusLine(cut.text) + " vs " + StatusLine(whole.text));
    }
    return 0;
}
