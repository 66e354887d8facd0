// The chat service's own Japanese texts. They are written here in UTF-8 so
// that they read as what they say, and turned into the Shift_JIS (CP932)
// bytes the wire and the chat logs carry once, at first use.
#pragma once

#include <string>

namespace chat {

struct CChatTexts {
    std::string strWrongPassword;  // パスワードが違います
    std::string strNameTaken;      // ユーザー名が重複しています。ユーザー名を変更してください
    std::string strLoggedIn;       // がログイン
    std::string strLoginFailed;    // がログインに失敗
    std::string strLoggedOff;      // がログオフ
    std::string strRename;         // 名前変更：
    std::string strRenameArrow;    // " → "
};

// The Shift_JIS forms; built on the first call (thread-safe), then shared.
const CChatTexts& Texts();

}  // namespace chat
