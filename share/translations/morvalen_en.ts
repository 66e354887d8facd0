<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>ui</name>
    <message>
        <source>[%1]をクリップボードにコピーしました。</source>
        <translation>Copied [%1] to the clipboard.</translation>
    </message>
    <message>
        <source>IPアドレスをクリップボードにコピーするのに失敗しました。</source>
        <translation>The IP address could not be copied to the clipboard.</translation>
    </message>
    <message numerus="yes">
        <source>選択されているチャンネル%1を削除します
（ログインしているユーザーとの接続は遮断されます）</source>
        <translation>
            <numerusform>Delete the selected channel %1?
(Users logged in to it will be disconnected.)</numerusform>
            <numerusform>Delete the selected channels %1?
(Users logged in to them will be disconnected.)</numerusform>
        </translation>
    </message>
    <message>
        <source>ほか%1件</source>
        <translation> and %1 more</translation>
    </message>
    <message>
        <source>「%1」</source>
        <translation>“%1”</translation>
    </message>
    <message>
        <source>入力された二つのパスワードが一致しません</source>
        <translation>The two passwords you entered do not match.</translation>
    </message>
    <message>
        <source>チャンネル名を入力してください。</source>
        <translation>Enter a channel name.</translation>
    </message>
    <message>
        <source>チャンネル名「%1」はすでに使われています。
別の名前を入力してください。</source>
        <translation>The channel name “%1” is already in use.
Enter another name.</translation>
    </message>
    <message>
        <source>「%1」はサーバー自身の設定のセクション名です。
別の名前を入力してください。</source>
        <translation>“%1” is the name of a section of the server’s own settings.
Enter another name.</translation>
    </message>
    <message>
        <source>チャンネル名に制御文字は使えません。
別の名前を入力してください。</source>
        <translation>A channel name cannot contain control characters.
Enter another name.</translation>
    </message>
    <message>
        <source>チャンネル名にShift_JISで表せない文字が含まれています。
別の名前を入力してください。</source>
        <translation>The channel name contains characters that Shift_JIS cannot represent.
Enter another name.</translation>
    </message>
    <message>
        <source>チャンネルの編集(&amp;E)</source>
        <translation>&amp;Edit Channel</translation>
    </message>
    <message>
        <source>チャンネルの削除(&amp;D)	Delete</source>
        <translation>&amp;Delete Channel	Delete</translation>
    </message>
    <message>
        <source>参加者を退室させる(&amp;R)</source>
        <translation>&amp;Remove Member</translation>
    </message>
    <message>
        <source>（発言制限中）</source>
        <translation> (muted)</translation>
    </message>
    <message>
        <source>「%1」</source>
        <comment>a name after the first</comment>
        <translation>, “%1”</translation>
    </message>
    <message>
        <source>チャンネル名の先頭と末尾に空白は使えません。
別の名前を入力してください。</source>
        <translation>A channel name cannot begin or end with a blank.
Enter another name.</translation>
    </message>
    <message>
        <source>チャンネル名に[と]は使えません。
別の名前を入力してください。</source>
        <translation>A channel name cannot contain [ or ].
Enter another name.</translation>
    </message>
    <message>
        <source>チャンネル名「%1」は設定ファイルに保存できません。
別の名前を入力してください。</source>
        <translation>The channel name “%1” cannot be kept in the settings file.
Enter another name.</translation>
    </message>
</context>
<context>
    <name>ui::CAboutDlg</name>
    <message>
        <source>Morvalenのﾊﾞｰｼﾞｮﾝ情報</source>
        <translation>About Morvalen</translation>
    </message>
</context>
<context>
    <name>ui::CChannelDlg</name>
    <message>
        <source>チャンネルの設定</source>
        <translation>Channel Settings</translation>
    </message>
    <message>
        <source>パスワード</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>パスワードの設定</source>
        <translation>Set Password...</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>チャンネル名：</source>
        <translation>Channel name:</translation>
    </message>
    <message>
        <source>メッセージ：</source>
        <translation>Message:</translation>
    </message>
</context>
<context>
    <name>ui::CIPAddressDlg</name>
    <message>
        <source>IPアドレスの表示</source>
        <translation>IP Addresses</translation>
    </message>
    <message>
        <source>コピー</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>「http://～/」形式でコピー</source>
        <translation>Copy as http://.../</translation>
    </message>
    <message>
        <source>10.0.0.0 - 10.255.255.255
172.16.0.0 - 172.31.255.255
192.168.0.0 - 192.168.255.255
↑はインターネットに通じるIPアドレス
ではありません。</source>
        <translation>10.0.0.0 - 10.255.255.255
172.16.0.0 - 172.31.255.255
192.168.0.0 - 192.168.255.255
Addresses in these ranges are private:
they cannot be reached from the Internet.</translation>
    </message>
</context>
<context>
    <name>ui::CMainFrame</name>
    <message>
        <source>チャンネル作成(&amp;N)	Ctrl+N</source>
        <translation>&amp;New Channel	Ctrl+N</translation>
    </message>
    <message>
        <source>Chatサーバー(&amp;C)	F1</source>
        <translation>&amp;Chat Server	F1</translation>
    </message>
    <message>
        <source>Webサーバー(&amp;W)	F2</source>
        <translation>&amp;Web Server	F2</translation>
    </message>
    <message>
        <source>Morvalenの終了(&amp;X)</source>
        <translation>E&amp;xit Morvalen</translation>
    </message>
    <message>
        <source>&amp;IPアドレス</source>
        <translation>&amp;IP Address</translation>
    </message>
    <message>
        <source>IPアドレスの表示(&amp;S)	Ctrl+I</source>
        <translation>&amp;Show IP Addresses	Ctrl+I</translation>
    </message>
    <message>
        <source>ﾊﾞｰｼﾞｮﾝ情報(&amp;A)...</source>
        <translation>&amp;About Morvalen...</translation>
    </message>
</context>
<context>
    <name>ui::CMorvalenView</name>
    <message>
        <source>チャンネル</source>
        <translation>Channel</translation>
    </message>
    <message>
        <source>参加者</source>
        <translation>Members</translation>
    </message>
</context>
<context>
    <name>ui::CPasswordDlg</name>
    <message>
        <source>%1のパスワード設定</source>
        <extracomment>%1 is the channel&apos;s name.</extracomment>
        <translation>Password for %1</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>同じパスワードを二度入力してください</source>
        <translation>Enter the same password twice.</translation>
    </message>
</context>
<context>
    <name>ui::CTrayIcon</name>
    <message>
        <source>QuenServer</source>
        <translation>QuenServer</translation>
    </message>
</context>
</TS>
