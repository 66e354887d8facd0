// Morvalen browser chat. Speaks the chat block protocol through the web
// port's WebSocket door at /chat: one text frame is one block, in UTF-8,
// with the same keys as the TCP protocol and no lead bytes on values.
// This file starts with a UTF-8 byte-order mark: the page is Shift_JIS, and
// the mark makes the browser read the script as UTF-8 whatever the page is.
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
      to: '宛先',
      everyone: '全員',
      text: 'メッセージ',
      send: '送信',
      sendHint: 'Enter で送信、Shift+Enter で改行',
      newName: '新しい名前',
      rename: '名前を変える',
      logoff: '退室',
      download: 'このチャンネルのログをダウンロード (ZIP)',
      noDownload: 'このチャンネル名ではログをダウンロードできません。',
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
      lossy: '一部の文字は Shift_JIS にないため「?」などに置き換えられました。',
      member: (n, me) => (me ? n + ' (自分)' : n),
      pmTo: (n) => n + ' さんへ個人宛に送る',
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
      to: 'To',
      everyone: 'Everyone',
      text: 'Message',
      send: 'Send',
      sendHint: 'Enter sends, Shift+Enter starts a new line',
      newName: 'New name',
      rename: 'Rename',
      logoff: 'Leave',
      download: "Download this channel's log (ZIP)",
      noDownload: "This channel's name cannot be used for a log download.",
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
      lossy: 'Some characters do not exist in Shift_JIS and were replaced by "?" or a similar character.',
      member: (n, me) => (me ? n + ' (you)' : n),
      pmTo: (n) => 'Send privately to ' + n,
    },
  };
  const firstLang = (navigator.languages && navigator.languages[0]) || navigator.language || 'ja';
  const lang = firstLang.toLowerCase().startsWith('ja') ? 'ja' : 'en';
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
  function countQ(s) {
    return (s.match(/\?/g) || []).length;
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
    text: $('text'), renameForm: $('rename-form'), newName: $('new-name'),
    logoff: $('logoff'), logLink: $('log-link'), noDownload: $('no-download'), lossy: $('lossy-note'),
  };
  const keyMeta = document.querySelector('meta[name="morvalen-key"]');
  // Left as the placeholder when the server could not make a key.
  const key = keyMeta && /^[0-9A-F]+$/.test(keyMeta.content) ? keyMeta.content : '';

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

  function show(section) {
    for (const s of [el.pick, el.login, el.room]) s.hidden = s !== section;
  }
  function setStatus(text) {
    el.status.textContent = text;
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
  // Texts sent, waiting for the server's echo (which shows any '?').
  const pending = { MSG: [], TEL: [], USR: [] };
  let members = [];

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
        const lock = document.createElement('span');
        lock.className = 'lock';
        lock.textContent = '🔒';
        lock.setAttribute('role', 'img');
        lock.setAttribute('aria-label', T.locked);
        lock.title = T.locked;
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
    if (intent.kind === 'rejoin') {
      login(wanted.name, wanted.pass);
      return;
    }
    el.loginChannel.textContent = name;
    el.channelMessage.textContent = numbered(b, 'DAT').join('\n');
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
    el.log.textContent = '';
    const history = numbered(b, 'DAT');
    if (history.length) {
      addLine(T.history, 'system');
      for (const line of history) addLine(line, 'history');
    }
    if (given !== wanted.name) {
      addLine(T.nameGiven(given), 'system');
      if (countQ(given) > countQ(wanted.name)) showLossy();
    }
    if (rejoin) setStatus(T.rejoined(channel));
    updateLogLink();
    show(el.room);
    el.text.focus();
  }

  function onUsr(b) {
    const mode = b.get('MODE');
    if (mode === 'ALL') {
      members = numbered(b, 'USER');
    } else if (mode === 'ADD') {
      const n = b.get('USER') || '';
      members.push(n);
      addLine(T.joined(n), 'system');
    } else if (mode === 'DEL') {
      const n = b.get('USER') || '';
      const i = members.indexOf(n);
      if (i >= 0) members.splice(i, 1);
      addLine(T.left(n), 'system');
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
      addLine(T.renamed(oldName, newName), 'system');
    }
    renderMembers();
  }

  function onMsg(b) {
    const user = b.get('USER') || '';
    const text = b.get('DAT') || '';
    if (user === myName && pending.MSG.length) checkEcho(pending.MSG.shift(), text);
    addLine('(' + (b.get('DATE') || '') + ') ' + user + ' >> ' + text, user === myName ? 'mine' : 'message');
  }

  function onTel(b) {
    const user = b.get('USER') || '';
    const target = b.get('TARGET') || '';
    const text = b.get('DAT') || '';
    if (b.get('RES') === 'ERR') {
      addLine(T.notDelivered(target), 'error');
      pending.TEL.shift();
      return;
    }
    // A message to oneself arrives twice; the first is the echo.
    if (user === myName && pending.TEL.length) checkEcho(pending.TEL.shift(), text);
    else if (user === myName && target === myName) return;
    addLine('(' + (b.get('DATE') || '') + ') ' + T.privateTo(user, target) + ' >> ' + text, 'private');
  }

  function onDeleted() {
    inRoom = false;
    addLine(T.deleted, 'error');
    setStatus(T.deleted);
    restart({ kind: 'list' });
  }

  // ---- Showing --------------------------------------------------------------
  function addLine(text, kind) {
    const p = document.createElement('p');
    p.className = 'line ' + kind;
    p.textContent = text;
    const atEnd = el.log.scrollTop + el.log.clientHeight >= el.log.scrollHeight - 8;
    el.log.append(p);
    if (atEnd) el.log.scrollTop = el.log.scrollHeight;
  }

  function renderMembers() {
    el.members.textContent = '';
    el.memberCount.textContent = String(members.length);
    const current = el.target.value;
    el.target.textContent = '';
    const all = document.createElement('option');
    all.value = '';
    all.textContent = T.everyone;
    el.target.append(all);
    for (const n of members) {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'member';
      button.textContent = T.member(n, n === myName);
      button.setAttribute('aria-label', T.pmTo(n));
      button.addEventListener('click', () => {
        el.target.value = n;
        el.text.focus();
      });
      li.append(button);
      el.members.append(li);
      const o = document.createElement('option');
      o.value = n;
      o.textContent = n;
      el.target.append(o);
    }
    el.target.value = members.includes(current) ? current : '';
  }

  // The room-log download compares the query's bytes with the channel's
  // name as they are (no percent-decoding), and browsers escape every
  // character outside plain ASCII: only such names can be fetched.
  function updateLogLink() {
    const usable = key && /^[\x21-\x7e]+$/.test(channel) && !/["#&'<>]/.test(channel);
    el.logLink.hidden = !usable;
    el.noDownload.hidden = !!usable || !key;
    if (usable) el.logLink.href = 'MorvalenLog.zip?room=' + channel + '&key=' + key;
  }

  function showLossy() {
    el.lossy.hidden = false;
  }
  // Any change counts: a '?' for what Shift_JIS lacks, and characters it
  // has only in another form (¥ comes back as \, 〜 as ～).
  function checkEcho(sent, got) {
    if (got !== sent) showLossy();
  }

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

  el.sendForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    sendText();
  });
  el.text.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      sendText();
    }
  });
  // A value holds no line break, so each line goes as a message of its own.
  function sendText() {
    const lines = el.text.value.split(/\r?\n/).filter((l) => l !== '');
    if (!lines.length || !inRoom) return;
    const target = el.target.value;
    for (const line of lines) {
      if (target) {
        pending.TEL.push(line);
        send([['CMD', 'TEL'], ['DAT', line], ['TARGET', target]]);
      } else {
        pending.MSG.push(line);
        send([['CMD', 'MSG'], ['DAT', line]]);
      }
    }
    el.text.value = '';
  }

  el.renameForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const n = clean(el.newName.value);
    if (!inRoom) return;
    pending.USR.push(n);
    send([['CMD', 'USR'], ['NEW', n]]);
    el.newName.value = '';
  });

  el.logoff.addEventListener('click', () => {
    send([['CMD', 'LOGOFF']]);
    inRoom = false;
    setStatus(T.loggedOff);
    // The server ends the connection after LOGOFF; start over at the list.
    intent = { kind: 'list' };
    quietClose = true;
    show(el.pick);
  });

  applyTexts();
  show(el.pick);
  connect();
})();
