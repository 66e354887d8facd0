#include "platform/PathResolve.h"

#include <unistd.h>

#include <climits>

namespace platform {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool ResolveFullPath(std::string_view path, std::string& out) {
    std::string joined;
    if (path.empty() || !IsSeparator(path.front())) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return false;
        joined = cwd;
        joined += '/';
        joined += path;
        path = joined;
    }
    out.assign(1, '/');
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t start = i;
        while (i < path.size() && !IsSeparator(path[i])) ++i;
        std::string_view part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Drop the last component; at the top nothing is left to drop.
            if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
            continue;
        }
        out += part;
        out += '/';
    }
    // Every component was written with a '/' after it; keep it only where
    // the path itself ended in a separator.
    if (out.size() > 1 && !IsSeparator(path.back())) out.pop_back();
    return out.size() <= kMaxFullPath;
}

}  // namespace platform
