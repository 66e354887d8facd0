// The stored and compared form of a channel password: Base64 of the MD5 of the
// password's bytes exactly as given (no salt, no terminator). Every place that
// sets or checks a password goes through this one helper, so the operator's
// dialog and a chat login always agree.
#pragma once

#include <string>
#include <string_view>

// Always 24 characters ending in "=="; the empty password has a digest too.
std::string MakePasswordDigest(std::string_view password);
