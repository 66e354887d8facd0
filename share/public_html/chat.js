// Morvalen browser chat. Speaks the chat block protocol through the web
// port's WebSocket door at /chat: one text frame is one block, in UTF-8,
// with the same keys as the TCP protocol and no lead bytes on values.
// This file starts with a UTF-8 byte-order mark: the page is Shift_JIS, and
// the mark makes the browser read the script as UTF-8 whatever the page is.
// Message text only ever reaches the page as text nodes (never as markup).
'use strict';

(function () {
  // ---- Texts --------------------------------------------------------------
  const TEXTS = {
    ja: {
      title: 'チャット',
      pickTitle: 'チャンネルを選ぶ',
      refresh: '一覧を更新',
      noChannels: 'チャンネルがありません。',
      locked: 'パスワードあり',
      members: (n) => n + ' 人',
      loginTitle: 'ログイン',
      name: '名前',
      password: 'パスワード',
      login: 'ログイン',
      back: 'チャンネル一覧に戻る',
      history: 'これまでの発言',
      messages: 'メッセージ',
      memberList: 'メンバー',
      menu: 'メニュー',
      to: '宛先',
      everyone: '全員',
      text: 'メッセージ',
      send: '送信',
      sendPrivate: '個人宛に送信',
      sendHint: 'Enter で送信、Shift+Enter で改行',
      newName: '新しい名前',
      rename: '名前を変える',
      logoff: '退室',
      download: 'このチャンネルのログをダウンロード (ZIP)',
      notifyOn: '個人宛とメンションを通知する',
      notifyBlocked: '通知はブラウザの設定で止められています。',
      connecting: 'サーバーに接続しています…',
      connected: '接続しました。',
      lost: (s) => '接続が切れました。' + s + ' 秒後に再接続します。',
      rejoined: (c) => '再接続して「' + c + '」に戻りました。',
      noChannel: (c) => 'チャンネル「' + c + '」はありません。',
      wrongPassword: 'パスワードが違います。',
      nameTaken: 'その名前は使われています。別の名前にしてください。',
      refused: (t) => 'ログインできませんでした: ' + t,
      nameGiven: (n) => '名前は「' + n + '」になりました。',
      joined: (n) => n + ' さんが入室しました。',
      left: (n) => n + ' さんが退室しました。',
      renamed: (a, b) => a + ' さんは ' + b + ' に名前を変えました。',
      renameRefused: (n) => '名前「' + n + '」は使われているため変えられません。',
      notDelivered: (n) => n + ' さんには届きませんでした (ログインしていません)。',
      privateTo: (a, b) => a + ' → ' + b + ' (個人宛)',
      deleted: 'チャンネルが削除されました。',
      loggedOff: '退室しました。',
      lossy: '一部の文字は Shift_JIS の似た文字に置き換えられました (¥ は \\ に)。',
      willArrive: '相手にはこう届きます:',
      member: (n, me) => (me ? n + ' (自分)' : n),
      pmTo: (n) => n + ' さんへ個人宛に送る',
      privateBanner: (n) => n + ' さんだけに送ります (個人宛)',
      targetLeft: (n) => n + ' さんは退室しました。宛先を選び直すまで送信できません。',
      targetGone: (n) => n + ' (退室)',
      targetRenamed: (a, b) => '宛先の ' + a + ' さんは ' + b + ' に名前を変えました。',
      noName: '(名前なし)',
      welcome: 'チャンネルのメッセージ',
      held: 'まだ送信していません。接続が戻ったら送信します。',
      newMessages: '新しいメッセージ',
      markLost: (t) => '接続が切れました (' + t + ')',
      markBack: (t) => '再接続しました (' + t + ')',
      markLeft: (t) => '退室しました (' + t + ')',
      markReturned: (t) => '戻りました (' + t + ')',
      notifyPrivate: (n) => n + ' さんから個人宛',
      notifyMention: (n) => n + ' さんがあなたの名前を書きました',
      searchWords: '探す言葉',
      search: 'ログを検索',
      searchTitle: 'ログの検索結果',
      searchBack: '結果に戻る',
      searchClose: '閉じる',
      searchMore: 'もっと古い結果',
      searching: '検索しています…',
      searchNone: '見つかりませんでした。',
      searchFound: (n) => n + ' 件',
      searchCutBytes: '読む量の上限で止めました。続きは「もっと古い結果」で探せます。',
      searchCutLimit: 'もっと古い結果があります。',
      searchBusy: '前の検索がまだ終わっていません。少し待ってください。',
      searchWordsBad: '探す言葉を 1 つから 8 つまで入れてください。',
      searchFailed: 'この検索は続けられませんでした。',
      searchDay: 'この日の会話',
      searchDayOf: (d) => d + ' の会話',
      searchDayCut: 'この日の会話は長いため、前後の一部だけを表示しています。',
    },
    en: {
      title: 'Chat',
      pickTitle: 'Pick a channel',
      refresh: 'Refresh list',
      noChannels: 'There are no channels.',
      locked: 'password needed',
      members: (n) => n + (n === 1 ? ' member' : ' members'),
      loginTitle: 'Log in',
      name: 'Name',
      password: 'Password',
      login: 'Log in',
      back: 'Back to the channel list',
      history: 'Earlier messages',
      messages: 'Messages',
      memberList: 'Members',
      menu: 'Menu',
      to: 'To',
      everyone: 'Everyone',
      text: 'Message',
      send: 'Send',
      sendPrivate: 'Send privately',
      sendHint: 'Enter sends, Shift+Enter starts a new line',
      newName: 'New name',
      rename: 'Rename',
      logoff: 'Leave',
      download: "Download this channel's log (ZIP)",
      notifyOn: 'Notify me of private messages and mentions',
      notifyBlocked: 'Notifications are blocked in the browser settings.',
      connecting: 'Connecting to the server…',
      connected: 'Connected.',
      lost: (s) => 'Connection lost. Reconnecting in ' + s + ' s.',
      rejoined: (c) => 'Reconnected and back in "' + c + '".',
      noChannel: (c) => 'There is no channel "' + c + '".',
      wrongPassword: 'Wrong password.',
      nameTaken: 'That name is taken. Please choose another one.',
      refused: (t) => 'Login refused: ' + t,
      nameGiven: (n) => 'Your name is "' + n + '".',
      joined: (n) => n + ' joined.',
      left: (n) => n + ' left.',
      renamed: (a, b) => a + ' is now ' + b + '.',
      renameRefused: (n) => 'The name "' + n + '" is taken; your name stays.',
      notDelivered: (n) => 'Not delivered: ' + n + ' is not logged in.',
      privateTo: (a, b) => a + ' → ' + b + ' (private)',
      deleted: 'The channel was deleted.',
      loggedOff: 'You left the channel.',
      lossy: 'Some characters were replaced by a similar character that Shift_JIS holds (¥ by \\).',
      willArrive: 'Will arrive as:',
      member: (n, me) => (me ? n + ' (you)' : n),
      pmTo: (n) => 'Send privately to ' + n,
      privateBanner: (n) => 'Private to ' + n + ': only ' + n + ' will see it',
      targetLeft: (n) => n + ' left. Pick a recipient again to send.',
      targetGone: (n) => n + ' (left)',
      targetRenamed: (a, b) => 'Your recipient ' + a + ' is now ' + b + '.',
      noName: '(no name)',
      welcome: "The channel's message",
      held: 'Not sent yet: it will be sent once the connection is back.',
      newMessages: 'New messages',
      markLost: (t) => 'Connection lost (' + t + ')',
      markBack: (t) => 'Reconnected (' + t + ')',
      markLeft: (t) => 'You left (' + t + ')',
      markReturned: (t) => 'You came back (' + t + ')',
      notifyPrivate: (n) => 'Private message from ' + n,
      notifyMention: (n) => n + ' mentioned you',
      searchWords: 'Words to find',
      search: 'Search the logs',
      searchTitle: 'Search results',
      searchBack: 'Back to the results',
      searchClose: 'Close',
      searchMore: 'Older results',
      searching: 'Searching…',
      searchNone: 'Nothing found.',
      searchFound: (n) => n + (n === 1 ? ' result' : ' results'),
      searchCutBytes: 'The search stopped at its reading limit. "Older results" goes on from there.',
      searchCutLimit: 'There are older results.',
      searchBusy: 'The previous search has not finished yet. Please wait a moment.',
      searchWordsBad: 'Give one to eight words to find.',
      searchFailed: 'This search could not go on.',
      searchDay: 'That day',
      searchDayOf: (d) => 'The conversation of ' + d,
      searchDayCut: 'That day is long: only the part around the result is shown.',
    },
  };
  // The choice made with the start page's language switch (lang.js), else
  // the browser's first language.
  const chosenLang = (() => {
    try {
      return localStorage.getItem('morvalen-lang');
    } catch (e) {
      return null;
    }
  })();
  const firstLang = (navigator.languages && navigator.languages[0]) || navigator.language || 'ja';
  const lang = chosenLang === 'ja' || chosenLang === 'en' ? chosenLang
    : firstLang.toLowerCase().startsWith('ja') ? 'ja' : 'en';
  const T = TEXTS[lang];
  // The server's own Japanese refusals, put in words of the page's language.
  const SERVER_TEXTS = {
    'パスワードが違います': 'wrongPassword',
    'ユーザー名が重複しています。ユーザー名を変更してください': 'nameTaken',
  };

  // ---- Blocks -------------------------------------------------------------
  // A block is key/value lines; the first colon splits; an empty line ends it.
  function parseBlock(text) {
    const map = new Map();
    for (const line of text.split('\n')) {
      if (line === '') continue;
      const colon = line.indexOf(':');
      if (colon < 0) continue;
      map.set(line.slice(0, colon), line.slice(colon + 1));
    }
    return map;
  }
  // Numbered lines PREFIX0, PREFIX1, ... counted by LINE.
  function numbered(block, prefix) {
    const n = parseInt(block.get('LINE') || '0', 10) || 0;
    const out = [];
    for (let i = 0; i < n; i++) out.push(block.get(prefix + i) || '');
    return out;
  }
  // Values cannot hold line breaks: the line is the block's framing.
  function clean(value) {
    return String(value).replace(/[\r\n]/g, ' ');
  }
  function makeBlock(pairs) {
    let s = '';
    for (const [k, v] of pairs) s += k + ':' + clean(v) + '\n';
    return s + '\n';
  }

  // ---- Shift_JIS ----------------------------------------------------------
  // The server keeps text in Shift_JIS (CP932); a character it lacks travels
  // as a reference (&#128077;), which the server turns back for browsers, so
  // it arrives as typed. The browser's own Shift_JIS decoder gives the table;
  // the server's converter takes a few look-alikes one way, and they come
  // back to browsers as the character those bytes stand for.
  const SJIS_ONE_WAY = new Map([
    [0xa2, [0x81, 0x91]], [0xa3, [0x81, 0x92]], [0xa5, [0x5c]], [0xac, [0x81, 0xca]],
    [0x2014, [0x81, 0x5c]], [0x2016, [0x81, 0x61]], [0x203e, [0x7e]], [0x2212, [0x81, 0x7c]],
    [0x301c, [0x81, 0x60]],
  ]);
  let sjisTable = null;  // code point -> its bytes
  const sjisBack = new Map();  // code point taken one way -> what comes back
  function sjis() {
    if (sjisTable) return sjisTable;
    const units = [];
    for (let b = 0x01; b < 0x80; b++) if (b !== 0x0a) units.push([b]);
    for (let b = 0xa1; b <= 0xdf; b++) units.push([b]);
    for (let lead = 0x81; lead <= 0xfc; lead++) {
      // The server keeps the user-defined rows (F0 to F9) as references, and a
      // character of the IBM rows (FA to FC) as its twin in an earlier row,
      // which the first match below gives.
      if ((lead > 0x9f && lead < 0xe0) || (lead >= 0xf0 && lead <= 0xf9)) continue;
      for (let trail = 0x40; trail <= 0xfc; trail++) if (trail !== 0x7f) units.push([lead, trail]);
    }
    const bytes = [];
    for (const u of units) bytes.push(...u, 0x0a);
    const chars = new TextDecoder('shift_jis').decode(new Uint8Array(bytes)).split('\n');
    sjisTable = new Map();
    units.forEach((u, i) => {
      const c = chars[i];
      if (c.length && c !== '\ufffd' && c.codePointAt(0) > 0 && [...c].length === 1 &&
          !sjisTable.has(c.codePointAt(0))) sjisTable.set(c.codePointAt(0), u);
    });
    const decoder = new TextDecoder('shift_jis');
    for (const [cp, u] of SJIS_ONE_WAY) {
      if (sjisTable.has(cp)) continue;
      sjisTable.set(cp, u);
      sjisBack.set(cp, decoder.decode(new Uint8Array(u)));
    }
    return sjisTable;
  }
  // The text as it will arrive: the look-alikes change, and the C1 controls
  // and the line and paragraph separators, which the server leaves as
  // references so that no text breaks a line, arrive as those.
  function asSjisWillShow(text) {
    sjis();
    let out = '';
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      const stays = (cp >= 0x80 && cp <= 0x9f) || cp === 0x2028 || cp === 0x2029;
      out += stays ? '&#' + cp + ';' : sjisBack.get(cp) || ch;
    }
    return out;
  }
  // A query value in the channel's own Shift_JIS bytes, the way a browser
  // escapes a link on a Shift_JIS page (a character it lacks as its
  // reference, as the server keeps it); the server tries that form too.
  function sjisQuery(text) {
    const table = sjis();
    let out = '';
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      const ref = () => [...('&#' + cp + ';')].map((c) => c.charCodeAt(0));
      for (const b of table.get(cp) || ref()) {
        const c = String.fromCharCode(b);
        out += /[A-Za-z0-9._~-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
      }
    }
    return out;
  }

  // ---- Page elements ------------------------------------------------------
  const $ = (id) => document.getElementById(id);
  const el = {
    status: $('status'), pick: $('pick'), channels: $('channels'), refresh: $('refresh'),
    login: $('login'), loginChannel: $('login-channel'), channelMessage: $('channel-message'),
    loginForm: $('login-form'), user: $('user'), passRow: $('pass-row'), pass: $('pass'),
    loginError: $('login-error'), loginBack: $('login-back'),
    room: $('room'), roomName: $('room-name'), log: $('log'), members: $('members'),
    memberCount: $('member-count'), sendForm: $('send-form'), target: $('target'),
    text: $('text'), sendButton: $('send'), sendLabel: $('send-label'), hint: $('send-hint'),
    banner: $('pm-banner'), preview: $('preview'), previewText: $('preview-text'),
    renameForm: $('rename-form'), newName: $('new-name'), menuButton: $('menu-button'),
    menu: $('menu'), logoff: $('logoff'), logLink: $('log-link'), lossy: $('lossy-note'),
    newBar: $('new-bar'), notify: $('notify'), notifyNote: $('notify-note'), icon: $('icon'),
    roomMessage: $('room-message'), held: $('held-note'),
    searchForm: $('search-form'), searchWords: $('search-words'), searchButton: $('search-button'),
    searchPanel: $('search-panel'), searchStatus: $('search-status'),
    searchResults: $('search-results'), searchMore: $('search-more'), searchDay: $('search-day'),
    searchBack: $('search-back'), searchClose: $('search-close'),
  };
  const keyMeta = document.querySelector('meta[name="morvalen-key"]');
  // Left as the placeholder when the server could not make a key.
  const key = keyMeta && /^[0-9A-F]+$/.test(keyMeta.content) ? keyMeta.content : '';
  const SVG = 'http://www.w3.org/2000/svg';

  function applyTexts() {
    document.documentElement.lang = lang;
    for (const node of document.querySelectorAll('[data-t]')) {
      const t = T[node.dataset.t];
      if (typeof t === 'string') node.textContent = t;
    }
    for (const node of document.querySelectorAll('[data-t-label]')) {
      node.setAttribute('aria-label', T[node.dataset.tLabel]);
    }
    document.title = document.title.replace(/チャット$/, T.title);
  }
  const baseTitle = () => document.title.replace(/^\(\d+\) /, '');

  function show(section) {
    for (const s of [el.pick, el.login, el.room]) s.hidden = s !== section;
    el.menuButton.hidden = section !== el.room;
    el.roomName.hidden = section !== el.room;
    if (section !== el.room) openMenu(false);
  }
  function setStatus(text) {
    el.status.textContent = text;
  }
  function now() {
    const d = new Date();
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }
  // A small mark drawn from paths (no emoji font needed): lock or private.
  function icon(kind, label) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('class', 'mark-icon ' + kind);
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', 'M4 7V5a4 4 0 0 1 8 0v2h1v8H3V7zm2 0h4V5a2 2 0 0 0-4 0z');
    path.setAttribute('fill', 'currentColor');
    svg.append(path);
    if (label) {
      svg.setAttribute('role', 'img');
      svg.setAttribute('aria-label', label);
      const title = document.createElementNS(SVG, 'title');
      title.textContent = label;
      svg.prepend(title);
    } else {
      svg.setAttribute('aria-hidden', 'true');
    }
    return svg;
  }

  // ---- State --------------------------------------------------------------
  let ws = null;
  let retryDelay = 1;
  let retryTimer = 0;
  // What to do once connected: 'list', or select/rejoin a channel.
  let intent = { kind: 'list' };
  let channel = '';      // selected channel
  let needPass = false;
  let myName = '';
  let wanted = { name: '', pass: '' };  // kept for a rejoin after a restart
  let inRoom = false;
  let quietClose = false;  // the close was expected: reconnect at once
  // Texts sent, waiting for the server's echo (which shows any look-alike).
  const pending = { MSG: [], TEL: [], USR: [] };
  let members = [];
  // The private target follows its member: null is everyone (a member may
  // be named '', so no name can stand for everyone); gone holds the name of
  // a target who left, and nothing is sent until another is picked.
  let target = null;
  let targetGone = null;
  // What each option of the target list stands for, in its order.
  let targetChoices = [null];
  // Sent while the connection was lost: goes once the member list is back.
  let held = false;
  // What the log shows, kept across reconnects and a leave and return.
  let logChannel = '';
  let shownLines = [];     // channel messages as history lines show them
  let lostMarked = false;  // a mark for this loss of connection is there
  let lastDay = '';
  let unread = 0;
  let stick = true;  // the log follows new lines (scrolled to its end)

  function connect() {
    clearTimeout(retryTimer);
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    setStatus(T.connecting);
    ws = new WebSocket(scheme + location.host + '/chat');
    ws.onopen = onOpen;
    ws.onmessage = (ev) => { if (typeof ev.data === 'string') onBlock(parseBlock(ev.data)); };
    ws.onclose = onClose;
  }

  function send(pairs) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(makeBlock(pairs));
  }

  function onOpen() {
    retryDelay = 1;
    setStatus(T.connected);
    inRoom = false;
    if (intent.kind === 'list') {
      requestList();
    } else {
      send([['CMD', 'SRV'], ['DAT', intent.channel]]);
    }
  }

  function onClose() {
    ws = null;
    searchDone();  // an answer for the old connection will not come
    const wasInRoom = inRoom;
    inRoom = false;
    if (quietClose) {
      quietClose = false;
      connect();
      return;
    }
    if (wasInRoom) {
      intent = { kind: 'rejoin', channel: channel };
      wanted.name = myName;
      if (!lostMarked) addMark(T.markLost(now()), 'lost');
      lostMarked = true;
    }
    setStatus(T.lost(retryDelay));
    retryTimer = setTimeout(connect, retryDelay * 1000);
    retryDelay = Math.min(retryDelay * 2, 30);
  }

  // Ends this connection on purpose and starts a fresh one (a connection
  // selects its channel once; leaving it ends the connection).
  function restart(next) {
    intent = next;
    if (ws) {
      quietClose = true;
      ws.close();
    } else {
      connect();
    }
  }

  function requestList() {
    send([['CMD', 'LIST']]);
  }

  // ---- Incoming blocks ----------------------------------------------------
  function onBlock(b) {
    switch (b.get('CMD')) {
      case 'LIST': return onList(b);
      case 'SRV': return onSelect(b);
      case 'LOGIN': return onLogin(b);
      case 'USR': return onUsr(b);
      case 'MSG': return onMsg(b);
      case 'TEL': return onTel(b);
      case 'LOGOFF': return onDeleted();
      case 'SEARCH': return onSearch(b);
      // Sharing a file (share.js).
      case 'SHARE': return window.morvalenShare && window.morvalenShare.onReply(b);
    }
  }

  function onList(b) {
    if (intent.kind !== 'list') return;
    el.channels.textContent = '';
    const n = parseInt(b.get('LINE') || '0', 10) || 0;
    if (n === 0) {
      const li = document.createElement('li');
      li.textContent = T.noChannels;
      el.channels.append(li);
    }
    for (let i = 0; i < n; i++) {
      const name = b.get('NAME' + i) || '';
      const locked = b.get('PASS' + i) === 'NEED';
      const count = parseInt(b.get('USERS' + i) || '0', 10) || 0;
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'channel';
      const label = document.createElement('span');
      label.className = 'channel-name';
      label.textContent = name;
      button.append(label);
      if (locked) {
        const lock = icon('lock', T.locked);
        button.append(' ', lock);
      }
      const c = document.createElement('span');
      c.className = 'count';
      c.textContent = T.members(count);
      button.append(' ', c);
      button.addEventListener('click', () => selectChannel(name));
      li.append(button);
      el.channels.append(li);
    }
    show(el.pick);
  }

  function selectChannel(name) {
    el.loginError.textContent = '';
    send([['CMD', 'SRV'], ['DAT', name]]);
  }

  function onSelect(b) {
    const name = b.get('DAT') || '';
    if (b.get('RES') !== 'OK') {
      // Gone since the list was made (or since a restart): back to the list.
      intent = { kind: 'list' };
      show(el.pick);
      setStatus(T.noChannel(name));
      requestList();
      return;
    }
    channel = name;
    needPass = b.get('PASS') === 'NEED';
    const message = numbered(b, 'DAT').join('\n');
    el.channelMessage.textContent = message;
    el.roomMessage.textContent = message;
    if (intent.kind === 'rejoin') {
      login(wanted.name, wanted.pass);
      return;
    }
    el.loginChannel.textContent = name;
    el.passRow.hidden = !needPass;
    el.pass.required = needPass;
    show(el.login);
    el.user.focus();
  }

  function login(name, pass) {
    wanted = { name: name, pass: pass };
    const pairs = [['CMD', 'LOGIN'], ['USER', name]];
    if (needPass) pairs.push(['PASS', pass]);
    if (key) pairs.push(['KEY', key]);
    send(pairs);
  }

  function onLogin(b) {
    if (b.get('RES') !== 'OK') {
      // The server closes the connection after a refusal: select again on a
      // fresh one, so the form is ready with the reason beside it.
      const said = b.get('DAT') || '';
      const ours = SERVER_TEXTS[said];
      el.loginError.textContent = ours ? T[ours] : T.refused(said);
      const wasRejoin = intent.kind === 'rejoin';
      restart({ kind: 'select', channel: channel });
      if (wasRejoin) {
        el.loginChannel.textContent = channel;
        el.user.value = wanted.name;
      }
      return;
    }
    const given = b.get('USER') || '';
    const rejoin = intent.kind === 'rejoin';
    myName = given;
    inRoom = true;
    intent = { kind: 'list' };
    for (const k in pending) pending[k].length = 0;
    el.roomName.textContent = channel;
    const history = numbered(b, 'DAT');
    if (held && logChannel !== channel) setHeld(false);
    if (logChannel === channel) {
      // Back in the channel whose conversation is on screen: keep it, mark
      // the return, and add only the history lines it does not show yet.
      addMark(rejoin ? T.markBack(now()) : T.markReturned(now()), 'back');
      const last = shownLines[shownLines.length - 1];
      const seen = last === undefined ? -1 : history.lastIndexOf(last);
      for (const line of history.slice(seen + 1)) addHistory(line);
    } else {
      el.log.textContent = '';
      shownLines = [];
      lastDay = '';
      logChannel = channel;
      if (history.length) {
        addLine(T.history, 'system', false);
        for (const line of history) addHistory(line);
      }
    }
    lostMarked = false;
    if (given !== wanted.name) {
      addLine(T.nameGiven(given), 'system');
      if (asSjisWillShow(wanted.name) !== wanted.name) showLossy();
    }
    if (rejoin) setStatus(T.rejoined(channel));
    else setStatus('');
    updateLogLink();
    show(el.room);
    scrollToEnd();
    el.text.focus();
  }

  function onUsr(b) {
    const mode = b.get('MODE');
    if (mode === 'ALL') {
      members = numbered(b, 'USER');
      if (target !== null && !members.includes(target)) targetLeft(target);
    } else if (mode === 'ADD') {
      const n = b.get('USER') || '';
      members.push(n);
      addLine(T.joined(shownName(n)), 'system');
    } else if (mode === 'DEL') {
      const n = b.get('USER') || '';
      const i = members.indexOf(n);
      if (i >= 0) members.splice(i, 1);
      addLine(T.left(shownName(n)), 'system');
      if (n === target) targetLeft(n);
    } else if (mode === 'CHANGE') {
      const oldName = b.get('OLD') || '';
      const newName = b.get('NEW') || '';
      if (b.get('RES') !== 'OK') {
        pending.USR.shift();
        addLine(T.renameRefused(newName), 'error');
        return;
      }
      const i = members.indexOf(oldName);
      if (i >= 0) members[i] = newName;
      if (oldName === myName) {
        if (pending.USR.length) checkEcho(pending.USR.shift(), newName);
        myName = newName;
      }
      addLine(T.renamed(shownName(oldName), shownName(newName)), 'system');
      if (oldName === target) target = newName;
    }
    renderMembers();
    // Back after a loss: now that the members are known, what was sent
    // meanwhile goes (or waits for a new target if its own left).
    if (mode === 'ALL' && held && inRoom) sendText();
  }

  function targetLeft(name) {
    target = null;
    targetGone = name;
  }

  function onMsg(b) {
    const user = b.get('USER') || '';
    const text = b.get('DAT') || '';
    const date = b.get('DATE') || '';
    const mine = user === myName;
    if (mine && pending.MSG.length) checkEcho(pending.MSG.shift(), text);
    const mention = !mine && mentions(text);
    addMessage(date, user, user + ' >> ', text, mine ? 'mine' : mention ? 'mention' : 'message');
    shownLines.push('(' + date + ') ' + user + ' >> ' + text);
    if (!mine) attention(mention ? T.notifyMention(user) : '', text);
  }

  function onTel(b) {
    const user = b.get('USER') || '';
    const to = b.get('TARGET') || '';
    const text = b.get('DAT') || '';
    if (b.get('RES') === 'ERR') {
      addLine(T.notDelivered(to), 'error');
      pending.TEL.shift();
      return;
    }
    // A message to oneself arrives twice; the first is the echo.
    if (user === myName && pending.TEL.length) checkEcho(pending.TEL.shift(), text);
    else if (user === myName && to === myName) return;
    addMessage(b.get('DATE') || '', user, T.privateTo(user, shownName(to)) + ' >> ', text, 'private');
    if (user !== myName) attention(T.notifyPrivate(user), text);
  }

  function onDeleted() {
    inRoom = false;
    addLine(T.deleted, 'error');
    setStatus(T.deleted);
    logChannel = '';
    restart({ kind: 'list' });
  }

  // ---- Showing --------------------------------------------------------------
  function atEnd() {
    return el.log.scrollTop + el.log.clientHeight >= el.log.scrollHeight - 8;
  }
  function scrollToEnd() {
    el.log.scrollTop = el.log.scrollHeight;
    el.newBar.hidden = true;
    stick = true;
  }
  function append(node, counts) {
    const wasAtEnd = stick || atEnd();
    el.log.append(node);
    if (wasAtEnd) scrollToEnd();
    else if (counts) el.newBar.hidden = false;
  }
  // A separator before the first live line of each day.
  function daySeparator() {
    const d = new Date();
    const day = d.toDateString();
    if (day === lastDay) return;
    lastDay = day;
    const p = document.createElement('p');
    p.className = 'day';
    const span = document.createElement('span');
    span.textContent = d.toLocaleDateString(lang === 'ja' ? 'ja-JP' : 'en', {
      year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' });
    p.append(span);
    append(p, false);
  }
  function addLine(text, kind, live = true) {
    if (live) daySeparator();
    const p = document.createElement('p');
    p.className = 'line ' + kind;
    p.textContent = text;
    append(p, false);
  }
  function addMark(text, kind) {
    daySeparator();
    const p = document.createElement('p');
    p.className = 'mark ' + kind;
    const span = document.createElement('span');
    span.textContent = text;
    p.append(span);
    append(p, false);
  }
  // A history line "(hh:mm) name >> text", with its links.
  function addHistory(line) {
    const p = document.createElement('p');
    p.className = 'line history';
    const cut = line.indexOf(' >> ');
    if (cut >= 0) {
      p.append(line.slice(0, cut + 4));
      appendText(p, line.slice(cut + 4), false);
    } else {
      p.textContent = line;
    }
    shownLines.push(line);
    append(p, false);
  }
  function addMessage(date, user, head, text, kind) {
    daySeparator();
    const p = document.createElement('p');
    p.className = 'line ' + kind;
    if (kind === 'private') p.append(icon('private', ''), ' ');
    const time = document.createElement('span');
    time.className = 'time';
    time.textContent = '(' + date + ')';
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = head;
    p.append(time, ' ', who);
    appendText(p, text, kind === 'mention');
    append(p, true);
  }

  // Text as text nodes; http(s) addresses as links, one's name marked.
  const URL_RE = /https?:\/\/[^\s<>"'`\u3000-\u303f\uff01-\uff5e]+/g;
  function appendText(parent, text, markName) {
    const span = document.createElement('span');
    span.className = 'text';
    let at = 0;
    for (const m of text.matchAll(URL_RE)) {
      let url = m[0].replace(/[.,;:!?)\]]+$/, '');
      if (url.length <= 'https://'.length) continue;
      appendPlain(span, text.slice(at, m.index), markName);
      // A file shared on this server shows as a picture or a chip (share.js).
      const shared = window.morvalenShare && window.morvalenShare.render(url);
      if (shared) {
        span.append(shared);
        at = m.index + url.length;
        continue;
      }
      const a = document.createElement('a');
      a.href = url;
      a.rel = 'noopener noreferrer';
      a.target = '_blank';
      a.textContent = url;
      span.append(a);
      at = m.index + url.length;
    }
    appendPlain(span, text.slice(at), markName);
    parent.append(span);
  }
  function appendPlain(parent, text, markName) {
    if (!text) return;
    if (!markName || !myName) {
      parent.append(text);
      return;
    }
    const lower = text.toLowerCase();
    const name = myName.toLowerCase();
    let at = 0;
    for (let i = lower.indexOf(name); i >= 0; i = lower.indexOf(name, i + name.length)) {
      if (!wordAt(text, i, name.length)) continue;
      parent.append(text.slice(at, i));
      const mark = document.createElement('mark');
      mark.textContent = text.slice(i, i + name.length);
      parent.append(mark);
      at = i + name.length;
    }
    parent.append(text.slice(at));
  }
  // A Latin name counts only as a word of its own ("Bob" is not in
  // "Bobby"); Japanese has no spaces between words, so any place counts.
  function wordAt(text, i, n) {
    const word = /[A-Za-z0-9_]/;
    const before = text[i - 1] || ' ';
    const after = text[i + n] || ' ';
    return !(word.test(text[i]) && word.test(before)) &&
           !(word.test(text[i + n - 1]) && word.test(after));
  }
  function mentions(text) {
    if (!myName) return false;
    const lower = text.toLowerCase();
    const name = myName.toLowerCase();
    for (let i = lower.indexOf(name); i >= 0; i = lower.indexOf(name, i + 1)) {
      if (wordAt(text, i, name.length)) return true;
    }
    return false;
  }

  // The empty name is a name: it is shown as one, never as nothing.
  function shownName(n) {
    return n === '' ? T.noName : n;
  }

  function renderMembers() {
    el.members.textContent = '';
    el.memberCount.textContent = String(members.length);
    el.target.textContent = '';
    const all = document.createElement('option');
    all.value = '';
    all.textContent = T.everyone;
    el.target.append(all);
    targetChoices = [null];
    for (const n of members) {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'member';
      button.textContent = T.member(shownName(n), n === myName);
      button.setAttribute('aria-label', T.pmTo(shownName(n)));
      button.addEventListener('click', () => {
        pickTarget(n);
        openMenu(false);
        el.text.focus();
      });
      li.append(button);
      el.members.append(li);
      const o = document.createElement('option');
      o.value = n;
      o.textContent = shownName(n);
      el.target.append(o);
      targetChoices.push(n);
    }
    if (targetGone !== null) {
      // Stays on the one who left, never falls back to everyone.
      const o = document.createElement('option');
      o.value = '\u0000';
      o.textContent = T.targetGone(shownName(targetGone));
      o.disabled = true;
      el.target.append(o);
    }
    // By place, not by value: a member named '' has everyone's value.
    el.target.selectedIndex = targetGone !== null ? targetChoices.length
                                                  : Math.max(0, targetChoices.indexOf(target));
    setBanner();
  }

  function pickTarget(n) {
    target = n;
    targetGone = null;
    renderMembers();
  }

  // The composer says where the text goes before it goes there.
  function setBanner() {
    const form = el.sendForm;
    const gone = targetGone !== null;
    const toOne = target !== null && !gone;
    form.classList.toggle('private', toOne);
    form.classList.toggle('gone', gone);
    el.banner.textContent = '';
    if (gone) {
      el.banner.append(T.targetLeft(shownName(targetGone)));
    } else if (toOne) {
      el.banner.append(icon('private', ''), ' ', T.privateBanner(shownName(target)));
    }
    el.banner.hidden = !toOne && !gone;
    el.sendLabel.textContent = toOne ? T.sendPrivate : T.send;
    el.sendButton.disabled = gone;
  }

  function updateLogLink() {
    el.logLink.hidden = !key;
    // The UTF-8 form: phones open no Shift_JIS text.
    if (key) {
      el.logLink.href = 'MorvalenLog.zip?room=' + sjisQuery(channel) + '&key=' + key +
        '&charset=utf-8';
    }
  }

  function showLossy() {
    el.lossy.hidden = false;
  }
  // Any change counts: characters Shift_JIS has only in another form (¥
  // comes back as \, 〜 as ～). The note stays
  // only while it is true of the latest text.
  function checkEcho(sent, got) {
    el.lossy.hidden = got === sent;
  }

  // ---- Attention while the page is not looked at ---------------------------
  const canNotify = window.isSecureContext && 'Notification' in window;
  const favicon = el.icon.href;
  function hidden() {
    return document.visibilityState === 'hidden';
  }
  function attention(notice, text) {
    if (!hidden()) return;
    unread++;
    showUnread();
    if (notice && canNotify && Notification.permission === 'granted') {
      try {
        const n = new Notification(notice, { body: text, tag: 'morvalen-' + channel });
        n.onclick = () => {
          window.focus();
          n.close();
        };
      } catch (e) {
        // Some browsers allow notifications only from a service worker.
      }
    }
  }
  function showUnread() {
    document.title = (unread ? '(' + unread + ') ' : '') + baseTitle();
    el.icon.href = unread ? badge(unread) : favicon;
  }
  // The page's icon with the count on a red disc.
  function badge(n) {
    const c = document.createElement('canvas');
    c.width = c.height = 32;
    const g = c.getContext('2d');
    if (!g) return favicon;
    g.fillStyle = '#1d5fd1';
    g.beginPath();
    g.arc(16, 16, 15, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = '#c8102e';
    g.beginPath();
    g.arc(21, 11, 11, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = '#fff';
    g.font = 'bold 15px sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(n > 99 ? '99' : String(n), 21, 12);
    return c.toDataURL('image/png');
  }
  document.addEventListener('visibilitychange', () => {
    if (!hidden() && unread) {
      unread = 0;
      showUnread();
    }
  });
  function updateNotify() {
    const state = canNotify ? Notification.permission : 'none';
    el.notify.hidden = state !== 'default';
    el.notifyNote.hidden = state !== 'denied';
  }

  // ---- Menu, keyboard and viewport ----------------------------------------
  function openMenu(open) {
    el.menu.classList.toggle('open', open);
    el.menuButton.setAttribute('aria-expanded', String(open));
  }
  el.menuButton.addEventListener('click', () => {
    const open = !el.menu.classList.contains('open');
    openMenu(open);
    if (open) {
      updateNotify();
      const first = el.menu.querySelector('button, input, a');
      if (first) first.focus();
    }
  });
  // A tap beside the phone's menu closes it, as elsewhere.
  document.addEventListener('click', (ev) => {
    if (el.menu.classList.contains('open') && !el.menu.contains(ev.target) &&
        !el.menuButton.contains(ev.target)) openMenu(false);
  });
  el.menu.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && el.menu.classList.contains('open')) {
      openMenu(false);
      el.menuButton.focus();
    }
  });
  el.newBar.addEventListener('click', () => {
    scrollToEnd();
    el.text.focus();
  });
  el.log.addEventListener('scroll', () => {
    stick = atEnd();
    if (stick) el.newBar.hidden = true;
  });
  // The log shrinks when the composer grows (a banner, a longer text, the
  // keyboard): one who read the end keeps reading it.
  if (window.ResizeObserver) {
    new ResizeObserver(() => { if (stick) el.log.scrollTop = el.log.scrollHeight; }).observe(el.log);
  }

  // Phones: the composer stays above the on-screen keyboard, which takes
  // its height from the visual viewport, not from the page.
  function fitViewport() {
    const vv = window.visualViewport;
    if (!vv) return;
    const keep = atEnd();
    const root = document.documentElement.style;
    root.setProperty('--view-height', vv.height + 'px');
    root.setProperty('--view-top', vv.offsetTop + 'px');
    if (keep) scrollToEnd();
  }
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', fitViewport);
    window.visualViewport.addEventListener('scroll', fitViewport);
  }
  // On a touch screen Enter is a new line and the button sends.
  const touch = () => window.matchMedia('(pointer: coarse)').matches;

  // ---- Actions ------------------------------------------------------------
  el.refresh.addEventListener('click', () => {
    intent = { kind: 'list' };
    requestList();
  });
  el.loginForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    el.loginError.textContent = '';
    intent = { kind: 'login', channel: channel };
    login(clean(el.user.value), clean(el.pass.value));
  });
  el.loginBack.addEventListener('click', () => restart({ kind: 'list' }));

  el.target.addEventListener('change', () => {
    const i = el.target.selectedIndex;
    if (i >= 0 && i < targetChoices.length) pickTarget(targetChoices[i]);
  });
  el.sendForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    sendText();
  });
  el.text.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing && !touch()) {
      ev.preventDefault();
      sendText();
    }
  });
  el.text.addEventListener('input', () => {
    const arrives = asSjisWillShow(el.text.value);
    el.preview.hidden = arrives === el.text.value;
    el.previewText.textContent = arrives;
    // Grows with its text, up to a few lines.
    el.text.style.height = 'auto';
    el.text.style.height = Math.min(el.text.scrollHeight + 2, 160) + 'px';
  });
  // A value holds no line break, so each line goes as a message of its own.
  function sendText() {
    if (targetGone !== null) {
      el.banner.hidden = false;
      el.target.focus();
      return;
    }
    const lines = el.text.value.split(/\r?\n/).filter((l) => l !== '');
    if (!lines.length) return;
    if (!inRoom) {
      // The connection is lost (or being made again): say so, and keep the
      // text to send once back in the room.
      if (!el.room.hidden) setHeld(true);
      return;
    }
    setHeld(false);
    for (const line of lines) {
      if (target !== null) {
        pending.TEL.push(line);
        send([['CMD', 'TEL'], ['DAT', line], ['TARGET', target]]);
      } else {
        pending.MSG.push(line);
        send([['CMD', 'MSG'], ['DAT', line]]);
      }
    }
    el.text.value = '';
    el.text.dispatchEvent(new Event('input'));
    scrollToEnd();
  }

  function setHeld(on) {
    held = on;
    el.held.hidden = !on;
  }

  // ---- Search over the channel's logs -----------------------------------
  // One search at a time, over this connection: the server answers only a
  // logged-in member, from its own channel's logs.
  let searching = false;
  let searchQuery = '';
  let searchCursor = '';
  function startSearch(more) {
    if (searching || !inRoom) return;
    if (!more) {
      searchQuery = el.searchWords.value.trim();
      searchCursor = '';
      el.searchResults.textContent = '';
      showSearchDay(false);
    }
    const words = searchQuery.split(/[\s\u3000]+/).filter((w) => w);
    el.searchPanel.hidden = false;
    if (!words.length || words.length > 8) {
      el.searchStatus.textContent = T.searchWordsBad;
      return;
    }
    searching = true;
    el.searchButton.disabled = el.searchMore.disabled = true;
    el.searchStatus.textContent = T.searching;
    const pairs = [['CMD', 'SEARCH'], ['WORDS', searchQuery]];
    if (more && searchCursor) pairs.push(['MORE', searchCursor]);
    send(pairs);
  }
  function searchDone() {
    searching = false;
    el.searchButton.disabled = el.searchMore.disabled = false;
  }
  // The text with the marked characters (offsets count characters, one
  // per UTF-16 unit: every Shift_JIS character is in the BMP) in <mark>.
  function markedText(text, marks) {
    const span = document.createElement('span');
    span.className = 'text';
    let at = 0;
    for (const m of (marks || '').split(' ')) {
      const [from, len] = m.split(',').map((n) => parseInt(n, 10));
      if (!(len > 0) || from < at) continue;
      span.append(text.slice(at, from));
      const mark = document.createElement('mark');
      mark.textContent = text.slice(from, from + len);
      span.append(mark);
      at = from + len;
    }
    span.append(text.slice(at));
    return span;
  }
  function resultItem(b, i, withDay) {
    const li = document.createElement('li');
    li.className = 'result';
    const when = document.createElement('span');
    when.className = 'time';
    when.textContent = (withDay ? b.get('DATE' + i) + ' ' : '') + b.get('TIME' + i);
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = b.get('USER' + i) + ' >> ';
    li.append(when, ' ', who, markedText(b.get('DAT' + i) || '', b.get('MARK' + i)));
    if (withDay) {
      const open = document.createElement('button');
      open.type = 'button';
      open.className = 'open-day';
      open.textContent = T.searchDay;
      const day = b.get('FILE' + i) + '|' + b.get('POS' + i) + '|' + b.get('DATE' + i);
      open.addEventListener('click', () => {
        if (searching) return;
        searching = true;
        el.searchStatus.textContent = T.searching;
        send([['CMD', 'SEARCH'], ['DAY', day]]);
      });
      li.append(' ', open);
    }
    return li;
  }
  function showSearchDay(on) {
    el.searchDay.hidden = !on;
    el.searchResults.hidden = on;
    el.searchBack.hidden = !on;
    el.searchMore.hidden = on || !searchCursor;
  }
  function onSearch(b) {
    searchDone();
    if (b.get('RES') !== 'OK') {
      const why = b.get('WHY');
      el.searchStatus.textContent =
        why === 'busy' ? T.searchBusy : why === 'words' ? T.searchWordsBad : T.searchFailed;
      return;
    }
    const n = parseInt(b.get('LINE') || '0', 10) || 0;
    if (b.get('MODE') === 'DAY') {
      el.searchDay.textContent = '';
      const hit = parseInt(b.get('HIT') || '-1', 10);
      for (let i = 0; i < n; i++) {
        const li = resultItem(b, i, false);
        if (i === hit) li.classList.add('hit');
        el.searchDay.append(li);
      }
      el.searchStatus.textContent =
        T.searchDayOf(b.get('DATE')) + (b.get('CUT') ? ' ' + T.searchDayCut : '');
      showSearchDay(true);
      const hitNode = el.searchDay.querySelector('.hit');
      if (hitNode) hitNode.scrollIntoView({ block: 'center' });
      return;
    }
    for (let i = 0; i < n; i++) el.searchResults.append(resultItem(b, i, true));
    searchCursor = b.get('MORE') || '';
    const total = el.searchResults.children.length;
    const cut = b.get('CUT');
    el.searchStatus.textContent = (total ? T.searchFound(total) : T.searchNone) +
      (cut === 'BYTES' ? ' ' + T.searchCutBytes : cut === 'LIMIT' ? ' ' + T.searchCutLimit : '');
    showSearchDay(false);
  }
  el.searchForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    openMenu(false);
    startSearch(false);
  });
  el.searchMore.addEventListener('click', () => startSearch(true));
  el.searchBack.addEventListener('click', () => {
    showSearchDay(false);
    el.searchStatus.textContent = '';
  });
  el.searchClose.addEventListener('click', () => {
    el.searchPanel.hidden = true;
    el.text.focus();
  });

  el.renameForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const n = clean(el.newName.value);
    if (!inRoom) return;
    pending.USR.push(n);
    send([['CMD', 'USR'], ['NEW', n]]);
    el.newName.value = '';
  });

  el.notify.addEventListener('click', () => {
    Notification.requestPermission().then(updateNotify, updateNotify);
  });

  el.logoff.addEventListener('click', () => {
    send([['CMD', 'LOGOFF']]);
    inRoom = false;
    setHeld(false);
    setStatus(T.loggedOff);
    addMark(T.markLeft(now()), 'left');
    // The server ends the connection after LOGOFF; start over at the list.
    intent = { kind: 'list' };
    quietClose = true;
    show(el.pick);
  });

  // What share.js needs of the page.
  window.morvalenChat = {
    lang: lang,
    socket: () => ws,
    send: send,
    inRoom: () => inRoom,
    composer: el.sendForm,
    sendButton: el.sendButton,
    room: el.room,
    addLine: (text) => addLine(text, 'error'),
  };

  applyTexts();
  if (touch()) el.hint.hidden = true;
  else el.text.setAttribute('aria-describedby', 'send-hint');
  fitViewport();
  show(el.pick);
  connect();
})();
