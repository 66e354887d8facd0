/*
 * Loads Qt's Japanese catalogue and installs it once per process. Only success is kept in the
 * static pointer, so a call after a failure tries again from the start.
 */
#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace ui {

bool InstallQtTranslations() {
    static QTranslator* s_pTranslator = nullptr;
    if (s_pTranslator) return true;
    auto* pTranslator = new QTranslator(QCoreApplication::instance());
    if (!pTranslator->load(QStringLiteral("qtbase_ja"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(pTranslator)) {
        delete pTranslator;
        return false;
    }
    s_pTranslator = pTranslator;
    return true;
}

}  // namespace ui
