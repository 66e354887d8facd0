/*
 * Picks one translation file by locale, loads it and installs it in the application, which must
 * exist by then.
 */
#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "core/AdminTexts.h"

// Resources of a static library must be registered by hand.
static void InitTranslationResources() { Q_INIT_RESOURCE(translations); }

namespace ui {

bool InstallQtTranslations() {
    static QTranslator* s_pTranslator = nullptr;
    // Only a success is remembered, so a call after a failure tries again.
    if (s_pTranslator) return true;
    auto* pTranslator = new QTranslator(QCoreApplication::instance());
    bool bLoaded = false;
    if (core::IsJapaneseLocale()) {
        bLoaded = pTranslator->load(QStringLiteral("qtbase_ja"),
                                    QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    } else {
        // Must precede the load, as the ":/" path is found only once the resource is registered.
        InitTranslationResources();
        bLoaded = pTranslator->load(QStringLiteral(":/translations/morvalen_en.qm"));
    }
    if (!bLoaded || !QCoreApplication::installTranslator(pTranslator)) {
        delete pTranslator;
        return false;
    }
    s_pTranslator = pTranslator;
    return true;
}

}  // namespace ui
