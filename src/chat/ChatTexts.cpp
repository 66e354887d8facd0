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
    static const CChatTexts texts{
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
