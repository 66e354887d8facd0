// The operator's texts of the window program, by their string numbers where
// they have one (UTF-8). The server's own messages are in core/Strings.h.
#pragma once

namespace ui {

inline constexpr const char* kMsgCopied = "[%1]をクリップボードにコピーしました。";  // 61212
inline constexpr const char* kMsgCopyFailed =                                        // 61213
    "IPアドレスをクリップボードにコピーするのに失敗しました。";
// %1: the selected channels' names, each in 「」 (kMsgMoreChannels after
// the first kDeleteNamesShown).
inline constexpr const char* kMsgDeleteChannels =  // 61214
    "選択されているチャンネル%1を削除します\n（ログインしているユーザーとの接続は遮断されます）";
inline constexpr const char* kMsgMoreChannels = "ほか%1件";
inline constexpr int kDeleteNamesShown = 5;
inline constexpr const char* kMsgPasswordMismatch =  // 61215
    "入力された二つのパスワードが一致しません";

// Refusals of the channel dialog: names are unique and must survive the
// trip to Shift_JIS unchanged.
inline constexpr const char* kMsgNameEmpty = "チャンネル名を入力してください。";
inline constexpr const char* kMsgNameTaken =
    "チャンネル名「%1」はすでに使われています。\n別の名前を入力してください。";
inline constexpr const char* kMsgNameReserved =
    "「%1」はサーバー自身の設定のセクション名です。\n別の名前を入力してください。";
inline constexpr const char* kMsgNameControl =
    "チャンネル名に制御文字は使えません。\n別の名前を入力してください。";
inline constexpr const char* kMsgNameBlank =
    "チャンネル名の先頭と末尾に空白は使えません。\n別の名前を入力してください。";
inline constexpr const char* kMsgNameBracket =
    "チャンネル名に[と]は使えません。\n別の名前を入力してください。";
inline constexpr const char* kMsgNameUnreadable =
    "チャンネル名「%1」は設定ファイルに保存できません。\n別の名前を入力してください。";
inline constexpr const char* kMsgNameNotSjis =
    "チャンネル名にShift_JISで表せない文字が含まれています。\n別の名前を入力してください。";

enum StringId {
    IDS_COPIED = 61212,
    IDS_COPY_FAILED = 61213,
    IDS_DELETE_CHANNELS = 61214,
    IDS_PASSWORD_MISMATCH = 61215,
};

// A channel row's context menu, and the same two items in the Morvalen menu.
inline constexpr const char* kMenuEditChannel = "チャンネルの編集(&E)";
inline constexpr const char* kMenuDeleteChannel = "チャンネルの削除(&D)\tDelete";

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
