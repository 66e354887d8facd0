// Qt's own texts (the standard buttons of a message box, an edit's context
// menu) in Japanese, as every other text of the window is, whatever the
// session's language.
#pragma once

namespace ui {

// Installs Qt's Japanese translations into the running application once;
// false when they are not installed on this machine (the texts stay
// English).
bool InstallQtTranslations();

}  // namespace ui
