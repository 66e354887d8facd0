// The window's language: its own texts are Japanese in the sources; outside
// a Japanese locale (LC_ALL, else LC_MESSAGES, else LANG, as the server's
// messages) they come from the English translation built into the program.
// Qt's own texts (the standard buttons of a message box, an edit's context
// menu) follow the same choice.
#pragma once

namespace ui {

// Installs the translations of the locale into the running application
// once: Qt's Japanese under a Japanese locale, else our English. False when
// they cannot be loaded (Qt's Japanese not installed on this machine: its
// texts stay English).
bool InstallQtTranslations();

}  // namespace ui
