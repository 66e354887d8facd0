/*
 * Decides the message language from the environment: the first non-empty variable settles it, and
 * "ja" must end there or meet a separator, so "jam" fails.
 */
#include "core/AdminTexts.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace core {

bool IsJapaneseLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        if (!value || !*value) continue;
        return strncmp(value, "ja", 2) == 0 &&
               (value[2] == '\0' || value[2] == '_' || value[2] == '.' || value[2] == '@');
    }
    return false;
}

}  // namespace core
