// Lexical full-path resolution for the web root, the way the Windows
// full-path function resolves: '/' and '\' both separate, repeated
// separators fold, "." and ".." components resolve, a trailing separator
// stays. Nothing touches the file system, so symbolic links are not
// resolved. The result uses '/' only.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The longest full path the web service accepts, in bytes.
constexpr size_t kMaxFullPath = 259;

// Resolves path to an absolute path into out; a relative path is taken from
// the current folder. ".." at the top stays at "/", as the kernel's own "/.."
// does. False when the current folder cannot be had or the result exceeds
// kMaxFullPath bytes.
bool ResolveFullPath(std::string_view path, std::string& out);

}  // namespace platform
