#include "chat/ChatTexts.h"

#include "platform/CodePage.h"

namespace chat {

namespace {

std::string ToSjis(const char* utf8) {
    std::string out;
    Utf8ToCp932(utf8, out);  // every text here exists in CP932
    return out;
}

}  // namespace

const CChatTexts& Texts() {
    // Never destroyed: a log search still running on a worker when the
    // process exits reads these after the static destructors have run.
    static const CChatTexts& texts = *new CChatTexts{
        ToSjis("パスワードが違います"),
        ToSjis("ユーザー名が重複しています。ユーザー名を変更してください"),
        ToSjis("がログイン"),
        ToSjis("がログインに失敗"),
        ToSjis("がログオフ"),
        ToSjis("名前変更："),
        ToSjis(" → "),
        ToSjis("は管理者により退室させられました"),
        ToSjis("管理者により退室させられました"),
        ToSjis("発言が多すぎます。しばらくの間、発言は届きません"),
        ToSjis("発言が多すぎます"),
        ToSjis("この名前またはアドレスは、このチャンネルに入れません"),
        ToSjis("（%sまで）"),
    };
    return texts;
}

}  // namespace chat
