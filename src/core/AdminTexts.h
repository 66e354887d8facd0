// The server's own messages in English, for administrators reading the
// journal (morvalend under a locale that is not Japanese), and the texts of
// the administration paths (reload, the control socket). The window keeps
// the Japanese texts of core/Strings.h; so does morvalend under a Japanese
// locale.
#pragma once

namespace core {

// True when LC_ALL, else LC_MESSAGES, else LANG (the first one set and not
// empty) names Japanese ("ja", "ja_JP.UTF-8", ...).
bool IsJapaneseLocale();

namespace en {
inline constexpr const char* kMsgPortInUse =
    "the %s service cannot start: port %d is already used by another program "
    "(free it or change [%s] Port); then retry with `morvalenctl %s start`";
inline constexpr const char* kMsgListenFailed =
    "the %s service cannot start: it cannot listen on port %d: %s; "
    "then retry with `morvalenctl %s start`";
inline constexpr const char* kReasonPortRange = "%s must be a number from 1 to 65535";
inline constexpr const char* kReasonPrivilegedPort =
    "ports below 1024 need the privilege CAP_NET_BIND_SERVICE (use another port, "
    "or see morvalend(8))";
inline constexpr const char* kReasonBadAddress = "%s=%s is neither an IPv4 address nor localhost";
inline constexpr const char* kReasonForeignAddress = "%s=%s is not an address of this machine";
inline constexpr const char* kMsgLockFailed = "cannot make the lock file %s: %s";
inline constexpr const char* kMsgInstanceRunning = "another server runs on the settings file %s";
inline constexpr const char* kMsgPagesCopyFailed = "cannot make %s from %s: %s";
inline constexpr const char* kMsgSaveFailed = "cannot save the settings file %s: %s";
inline constexpr const char* kMsgBadTrustedProxy =
    "[WebSrv] TrustedProxy=%s: %s is neither an IPv4 address nor localhost; it is ignored";
inline constexpr const char* kMsgMemoryOneLine = "out of memory: the program ends";
inline constexpr const char* kCaptionFormat = "Morvalen   Web:%s   Chat:%s";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopped = "stopped";
// A change of the window or morvalenctl that could not reach the file is
// undone: it is live only when it is on disk.
inline constexpr const char* kMsgChangeNotSaved =
    "nothing changed: cannot save the settings file %s: %s";
inline constexpr const char* kMsgSettingsUnreadable =
    "cannot read the settings file %s: %s; no service is started";
inline constexpr const char* kMsgReloadFailed = "reload: nothing changed: %s";
// A reload's summary: the file and its channels, then a clause for each
// service started again (its name: kWebName, kChatName).
inline constexpr const char* kMsgReloaded =
    "reloaded %s: channels %d added, %d removed, %d changed";
inline constexpr const char* kMsgReloadRestarted = "; %s service restarted";
inline constexpr const char* kMsgReloadStopped = "; %s service stopped (see above)";
inline constexpr const char* kWebName = "web";
inline constexpr const char* kChatName = "chat";
inline constexpr const char* kMsgControlFailed = "the control socket %s cannot be made: %s";
}  // namespace en

// Japanese forms of the administration texts that the window shows.
inline constexpr const char* kMsgChangeNotSaved =
    "何も変更していません: 設定ファイル%sを保存できません: %s";
inline constexpr const char* kMsgSettingsUnreadable =
    "設定ファイル%sを読み込めません: %s。サーバーを起動しません";
inline constexpr const char* kMsgReloadFailed = "再読み込み: 何も変更していません: %s";
inline constexpr const char* kMsgReloaded =
    "%sを再読み込みしました: チャンネル 追加%d 削除%d 変更%d";
inline constexpr const char* kMsgReloadRestarted = "、%sサーバーを再起動";
inline constexpr const char* kMsgReloadStopped = "、%sサーバーは停止中";
inline constexpr const char* kWebName = "Web";
inline constexpr const char* kChatName = "Chat";
inline constexpr const char* kMsgControlFailed = "制御ソケット%sを作成できません: %s";

inline constexpr int IDS_CHANGE_NOT_SAVED = 61217;
inline constexpr int IDS_RELOAD_FAILED = 61218;

}  // namespace core
