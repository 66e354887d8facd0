// The Japanese faces the dialogs ask for, with the free faces that stand in
// for them on Linux (Debian's fonts-ipafont-gothic).
#pragma once

#include <QFont>
#include <QStringList>

namespace ui {

enum FontFace { kGothic, kPGothic };

inline QFont DialogFont(FontFace face, int nPoints) {
    QFont font;
    font.setFamilies(face == kGothic
                         ? QStringList{QStringLiteral("ＭＳ ゴシック"), QStringLiteral("MS Gothic"),
                                       QStringLiteral("IPAGothic"), QStringLiteral("monospace")}
                         : QStringList{QStringLiteral("ＭＳ Ｐゴシック"),
                                       QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                                       QStringLiteral("sans-serif")});
    font.setPointSize(nPoints);
    return font;
}

inline QFont DialogPixelFont(FontFace face, int nPixels) {
    QFont font = DialogFont(face, 9);
    font.setPixelSize(nPixels);
    return font;
}

}  // namespace ui
