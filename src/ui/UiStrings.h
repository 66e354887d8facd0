// The operator's texts of the window program, by their string numbers where
// they have one (UTF-8). The server's own messages are in core/Strings.h.
// The Japanese texts are the sources; other locales get them through the
// translation (share/translations), under the context "ui".
#pragma once

#include <QCoreApplication>
#include <QString>

namespace ui {

// A source text with the comment that tells it from another of the same text.
struct CUiText {
    const char* text;
    const char* comment;  // tells the same source apart
};

// A text of this header in the window's language; n picks the plural form
// of a text marked with QT_TRANSLATE_N_NOOP.
inline QString UiText(const char* text, int n = -1) {
    return QCoreApplication::translate("ui", text, nullptr, n);
}
inline QString UiText(const CUiText& text) {
    return QCoreApplication::translate("ui", text.text, text.comment);
}

inline constexpr const char* kMsgCopied =
    QT_TRANSLATE_NOOP("ui", "[%1]をクリップボードにコピーしました。");  // 61212
inline constexpr const char* kMsgCopyFailed =                           // 61213
    QT_TRANSLATE_NOOP("ui", "IPアドレスをクリップボードにコピーするのに失敗しました。");
// %1: the selected channels' names, each in 「」 (kMsgMoreChannels after
// the first kDeleteNamesShown).
inline constexpr const char* kMsgDeleteChannels =  // 61214
    QT_TRANSLATE_N_NOOP("ui",
                        "選択されているチャンネル%"
                        "1を削除します\n（ログインしているユーザーとの接続は遮断されます）");
inline constexpr const char* kMsgMoreChannels = QT_TRANSLATE_NOOP("ui", "ほか%1件");
inline constexpr int kDeleteNamesShown = 5;
// The names in the delete question's list: the first, and each later one
// (whose translation may carry a separator).
inline constexpr const char* kQuotedName = QT_TRANSLATE_NOOP("ui", "「%1」");
inline constexpr CUiText kQuotedNextName =
    QT_TRANSLATE_NOOP3("ui", "「%1」", "a name after the first");
inline constexpr const char* kMsgPasswordMismatch =  // 61215
    QT_TRANSLATE_NOOP("ui", "入力された二つのパスワードが一致しません");

// Refusals of the channel dialog: names are unique and must survive the
// trip to Shift_JIS unchanged.
inline constexpr const char* kMsgNameEmpty =
    QT_TRANSLATE_NOOP("ui", "チャンネル名を入力してください。");
inline constexpr const char* kMsgNameTaken = QT_TRANSLATE_NOOP(
    "ui", "チャンネル名「%1」はすでに使われています。\n別の名前を入力してください。");
inline constexpr const char* kMsgNameReserved = QT_TRANSLATE_NOOP(
    "ui", "「%1」はサーバー自身の設定のセクション名です。\n別の名前を入力してください。");
inline constexpr const char* kMsgNameControl =
    QT_TRANSLATE_NOOP("ui", "チャンネル名に制御文字は使えません。\n別の名前を入力してください。");
inline constexpr const char* kMsgNameBlank =
    QT_TRANSLATE_NOOP("ui", "チャンネル名の先頭と末尾に空白は使えません。\n別の名前を入力してください。");
inline constexpr const char* kMsgNameBracket =
    QT_TRANSLATE_NOOP("ui", "チャンネル名に[と]は使えません。\n別の名前を入力してください。");
inline constexpr const char* kMsgNameUnreadable =
    QT_TRANSLATE_NOOP("ui", "チャンネル名「%1」は設定ファイルに保存できません。\n別の名前を入力してください。");
inline constexpr const char* kMsgNameNotSjis = QT_TRANSLATE_NOOP(
    "ui", "チャンネル名にShift_JISで表せない文字が含まれています。\n別の名前を入力してください。");

enum StringId {
    IDS_COPIED = 61212,
    IDS_COPY_FAILED = 61213,
    IDS_DELETE_CHANNELS = 61214,
    IDS_PASSWORD_MISMATCH = 61215,
};

// A channel row's context menu, and the same two items in the Morvalen menu.
inline constexpr const char* kMenuEditChannel = QT_TRANSLATE_NOOP("ui", "チャンネルの編集(&E)");
inline constexpr const char* kMenuDeleteChannel =
    QT_TRANSLATE_NOOP("ui", "チャンネルの削除(&D)\tDelete");
// A row's submenu of its logged-in members: the one chosen is logged off.
inline constexpr const char* kMenuRemoveMember = QT_TRANSLATE_NOOP("ui", "参加者を退室させる(&R)");
// After a member's name in a row while the flood bound drops its messages.
inline constexpr const char* kMemberMuted = QT_TRANSLATE_NOOP("ui", "（発言制限中）");

// Command numbers of menu 128.
enum CommandId {
    ID_CREATE_CHANNEL = 32773,
    ID_EDIT_CHANNEL = 32774,
    ID_DELETE_CHANNEL = 32775,
    ID_SHOW_IPADDRESS = 32778,
    ID_WEB_SERVER = 32779,
    ID_CHAT_SERVER = 32780,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
};

}  // namespace ui
