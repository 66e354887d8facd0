// The operator's texts of the server, by their string numbers (UTF-8).
#pragma once

namespace core {

inline constexpr const char* kAppTitle = "Morvalen";  // 57344
inline constexpr const char* kMsgSocketInit = "Windows ｿｹｯﾄの初期化に失敗しました。";  // 104
inline constexpr const char* kMsgMemory =  // 61204
    "メモリ確保エラー\nプログラムの実行に必要なメモリを確保できませんでした。\nプログラムを終了します。";
inline constexpr const char* kMsgMemoryOneLine =
    "メモリ確保エラープログラムの実行に必要なメモリを確保できませんでした。プログラムを終了します。";
inline constexpr const char* kMsgPortInUse =  // 61205
    "ポート%d番がすでに他のアプリケーションで使われているため、\nリスニングを開始できません。"
    "使用するポート番号を変更してください。";
inline constexpr const char* kMsgListenFailed = "ポート%d番のリスニングを開始できません。";  // 61206
// Ours: the second line of 61206, the reason. %s is the key ("[WebSrv]
// Port"); the address texts also carry the value.
inline constexpr const char* kReasonPortRange = "%sは1から65535までの数で指定してください。";
inline constexpr const char* kReasonPrivilegedPort =
    "1024番未満のポートで待ち受けるには権限(CAP_NET_BIND_SERVICE)が必要です。"
    "別のポートを使うか、「man 5 morvalen-settings」の[WebSrv] Portを参照してください。";
inline constexpr const char* kReasonBadAddress = "%s=%sはIPv4アドレスでもlocalhostでもありません。";
inline constexpr const char* kReasonForeignAddress = "%s=%sはこのマシンのアドレスではありません。";
// Ours: the lock file of the settings file cannot be made or locked.
inline constexpr const char* kMsgLockFailed = "ロックファイル%sを作成できません: %s";
// Ours: another server runs on the same settings file (the file as given,
// then the real file when a link led there).
inline constexpr const char* kMsgInstanceRunning = "設定ファイル%sは別のサーバーが使用中です";
// Ours: a page folder of a new base folder could not be made from the
// sample pages (folder, sample folder, reason).
inline constexpr const char* kMsgPagesCopyFailed = "%sを%sから作成できません: %s";
// Ours: the settings file could not be written at exit (path, reason).
inline constexpr const char* kMsgSaveFailed = "設定ファイル%sを保存できません: %s";
// Ours: an entry of [WebSrv] TrustedProxy that is no address (the value, the entry).
inline constexpr const char* kMsgBadTrustedProxy =
    "[WebSrv] TrustedProxy=%s: %sはIPv4アドレスでもlocalhostでもないため、無視します。";
inline constexpr const char* kCaptionFormat = "Morvalen   Web:%s   Chat:%s";
inline constexpr const char* kRunning = "稼働中";
inline constexpr const char* kStopped = "停止中";

enum StringId {
    IDS_SOCKET_INIT = 104,
    IDS_MEMORY = 61204,
    IDS_PORT_IN_USE = 61205,
    IDS_LISTEN_FAILED = 61206,
    IDS_APP_TITLE = 57344,
    IDS_SAVE_FAILED = 61216,
};

}  // namespace core
