// --check: the settings read as the server would read them, and every start-up
// step that would fail tried without its effect: the settings file and its
// folder, the lock, both listeners (bound and closed at once, never
// listening), the page folders and error pages, the log folders. Nothing is
// created or written.
#pragma once

#include <string>

// Prints one line per item to stdout ("ok: ...", "error: ..."), then the
// verdict; the exit status: 0 without an error, else 1.
int RunSettingsCheck(const std::string& settingsFile);
