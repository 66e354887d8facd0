// Sharing pictures and files from the chat page: a button, paste and drag
// and drop; a preview with the choice to reduce a picture; the upload
// through the page's own door (CMD:SHARE, then the bytes as binary
// frames), with progress and a way to cancel; and, in the log, pictures of
// this server's share folder as thumbnails and other files as a chip.
// chat.js hands over what it shares through window.morvalenChat.
(function () {
  'use strict';
  const chat = window.morvalenChat;
  if (!chat) return;

  const TEXTS = {
    ja: {
      attach: 'ファイルを共有',
      sendReduced: '縮小して送る',
      sendOriginal: 'そのまま送る',
      send: '送る',
      cancel: 'やめる',
      uploading: (name) => name + ' を送っています',
      LIMIT: 'ファイルが大きすぎます。',
      QUOTA: '共有フォルダーがいっぱいで、このファイルは入りません。',
      MEMBER: 'チャンネルに入ってから共有してください。',
      BUSY: '前のファイルを送り終えてから共有してください。',
      DISK: 'サーバーがファイルを保存できませんでした。',
      STOPPED: '共有をやめました。',
      lost: '接続が切れたため、共有は中断されました。',
      failed: '共有できませんでした。',
      reduceNote: '縮小すると長辺 2048 ピクセルになり、位置情報は消えます。',
      file: 'ファイル',
    },
    en: {
      attach: 'Share a file',
      sendReduced: 'Send reduced',
      sendOriginal: 'Send as it is',
      send: 'Send',
      cancel: 'Cancel',
      uploading: (name) => 'Sending ' + name,
      LIMIT: 'The file is too big.',
      QUOTA: 'The share folder is full: this file does not fit.',
      MEMBER: 'Join a channel before sharing.',
      BUSY: 'Wait until the previous file has gone.',
      DISK: 'The server could not store the file.',
      STOPPED: 'Sharing cancelled.',
      lost: 'The connection was lost: sharing stopped.',
      failed: 'The file could not be shared.',
      reduceNote: 'Reduced, its long side is 2048 pixels and its location data is dropped.',
      file: 'file',
    },
  };
  const T = TEXTS[chat.lang] || TEXTS.en;
  const LONG_SIDE = 2048;
  const PIECE = 256 * 1024;
  const AHEAD = 1024 * 1024;  // bytes queued on the socket at most
  const SHARE_RE = /^\/share\/([0-9a-f]{32})\/([^/?#]*)$/;
  const IMAGE_RE = /\.(png|jpe?g|gif|webp)$/i;

  function sizeText(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KiB';
    return (n / 1048576).toFixed(n < 10485760 ? 1 : 0) + ' MiB';
  }
  function make(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- The composer's button and its input --------------------------------
  const input = make('input');
  input.type = 'file';
  input.hidden = true;
  input.id = 'share-input';
  const button = make('button', 'share-button');
  button.type = 'button';
  button.id = 'share-button';
  button.title = T.attach;
  button.setAttribute('aria-label', T.attach);
  button.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true" class="share-icon">' +
    '<path fill="currentColor" d="M16.5 6v11.5a4 4 0 0 1-8 0V5a2.5 2.5 0 0 1 5 0v10.5a1 1 0 0 1-2 0V6H10v9.5a2.5 ' +
    '2.5 0 0 0 5 0V5a4 4 0 0 0-8 0v12.5a5.5 5.5 0 0 0 11 0V6z"/></svg>';
  chat.sendButton.before(button);
  chat.composer.append(input);
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    if (input.files.length) offer(input.files[0]);
    input.value = '';
  });

  // Paste: a screenshot or a copied file; text pastes as ever.
  chat.composer.addEventListener('paste', (ev) => {
    const files = ev.clipboardData && ev.clipboardData.files;
    if (!files || !files.length) return;
    ev.preventDefault();
    offer(files[0]);
  });
  // Drag and drop anywhere on the room.
  chat.room.addEventListener('dragover', (ev) => {
    if (!ev.dataTransfer || !Array.from(ev.dataTransfer.types).includes('Files')) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
    chat.room.classList.add('share-drop');
  });
  chat.room.addEventListener('dragleave', (ev) => {
    if (ev.target === chat.room || !chat.room.contains(ev.relatedTarget))
      chat.room.classList.remove('share-drop');
  });
  chat.room.addEventListener('drop', (ev) => {
    chat.room.classList.remove('share-drop');
    if (!ev.dataTransfer || !ev.dataTransfer.files.length) return;
    ev.preventDefault();
    offer(ev.dataTransfer.files[0]);
  });

  // ---- The preview ----------------------------------------------------------
  const dialog = make('dialog', 'share-dialog');
  dialog.id = 'share-dialog';
  document.body.append(dialog);
  let previewUrl = '';
  function closeDialog() {
    if (dialog.open) dialog.close();
    if (previewUrl) URL.revokeObjectURL(previewUrl);
    previewUrl = '';
    dialog.replaceChildren();
  }
  dialog.addEventListener('cancel', () => setTimeout(closeDialog));

  function offer(file) {
    if (!chat.inRoom()) return say(T.MEMBER);
    if (job) return say(T.BUSY);
    closeDialog();
    const isImage = /^image\/(png|jpeg|gif|webp)$/.test(file.type);
    const name = file.name || (T.file + (isImage ? '.' + file.type.slice(6) : ''));
    if (isImage) {
      previewUrl = URL.createObjectURL(file);
      const img = make('img', 'share-preview');
      img.src = previewUrl;
      img.alt = name;
      dialog.append(img);
    }
    dialog.append(make('p', 'share-name', name + ' (' + sizeText(file.size) + ')'));
    const row = make('p', 'share-actions');
    const add = (text, id, action) => {
      const b = make('button', '', text);
      b.type = 'button';
      b.id = id;
      b.addEventListener('click', action);
      row.append(b);
      return b;
    };
    let first;
    if (isImage) {
      dialog.append(make('p', 'hint', T.reduceNote));
      first = add(T.sendReduced, 'share-reduced', () => {
        closeDialog();
        reduce(file, name).then((r) => start(r.blob, r.name), () => start(file, name));
      });
      add(T.sendOriginal, 'share-original', () => { closeDialog(); start(file, name); });
    } else {
      first = add(T.send, 'share-send', () => { closeDialog(); start(file, name); });
    }
    add(T.cancel, 'share-cancel-preview', closeDialog);
    dialog.append(row);
    dialog.showModal();
    first.focus();
  }

  // The long side to LONG_SIDE at most, drawn anew: what the file said
  // beside its pixels (its location among it) stays behind.
  async function reduce(file, name) {
    const bitmap = await createImageBitmap(file);
    const scale = Math.min(1, LONG_SIDE / Math.max(bitmap.width, bitmap.height));
    const w = Math.max(1, Math.round(bitmap.width * scale));
    const h = Math.max(1, Math.round(bitmap.height * scale));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d').drawImage(bitmap, 0, 0, w, h);
    bitmap.close();
    const png = file.type === 'image/png';
    const blob = await new Promise((resolve, reject) => canvas.toBlob(
      (b) => (b ? resolve(b) : reject(new Error('encode'))), png ? 'image/png' : 'image/jpeg', 0.9));
    const base = name.replace(/\.[^.]*$/, '');
    return { blob: blob, name: png ? name : base + '.jpg' };
  }

  // ---- The upload ---------------------------------------------------------
  let job = null;  // { blob, name, size, sent, ws, started }
  const bar = make('div', 'share-progress');
  bar.id = 'share-progress';
  bar.hidden = true;
  bar.setAttribute('role', 'status');
  const barText = make('span', 'share-progress-text');
  const meter = make('progress');
  meter.max = 1;
  meter.value = 0;
  const cancelButton = make('button', '', T.cancel);
  cancelButton.type = 'button';
  cancelButton.id = 'share-cancel';
  bar.append(barText, meter, cancelButton);
  chat.composer.prepend(bar);
  cancelButton.addEventListener('click', () => {
    if (!job) return;
    const ws = job.ws;
    job = null;
    bar.hidden = true;
    if (ws.readyState === WebSocket.OPEN) chat.send([['CMD', 'SHARE'], ['STOP', '1']]);
  });

  function say(text) {
    const error = make('p', 'share-error', text);
    error.setAttribute('role', 'alert');
    error.id = 'share-error';
    const old = document.getElementById('share-error');
    if (old) old.remove();
    chat.composer.prepend(error);
    setTimeout(() => error.remove(), 8000);
  }

  function start(blob, name) {
    const ws = chat.socket();
    if (!ws || ws.readyState !== WebSocket.OPEN || !chat.inRoom()) return say(T.MEMBER);
    if (job) return say(T.BUSY);
    job = { blob: blob, name: name, size: blob.size, sent: 0, ws: ws, started: false };
    barText.textContent = T.uploading(name);
    meter.value = 0;
    bar.hidden = false;
    chat.send([['CMD', 'SHARE'], ['NAME', encodeURIComponent(name)],
      ['SIZE', String(blob.size)], ['BASE', location.origin]]);
    pump();
  }

  // Pieces go while little is queued, so that the page holds one piece of
  // the file at a time and the bar shows what has really left.
  // It also notices a connection lost before the server answered.
  let timer = 0;
  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(pump, 50);
  }
  function pump() {
    const j = job;
    if (!j) return;
    if (j.ws !== chat.socket() || j.ws.readyState !== WebSocket.OPEN) {
      job = null;
      bar.hidden = true;
      return say(T.lost);
    }
    if (!j.started) {
      schedule();
      return;
    }
    while (j.sent < j.size && j.ws.bufferedAmount < AHEAD) {
      const end = Math.min(j.size, j.sent + PIECE);
      j.ws.send(j.blob.slice(j.sent, end));
      j.sent = end;
    }
    meter.value = j.size ? (j.sent - j.ws.bufferedAmount) / j.size : 1;
    schedule();
  }

  function onReply(b) {
    const res = b.get('RES');
    if (res === 'OK') {
      if (!job) return;  // cancelled meanwhile: the STOP is on its way
      job.started = true;  // the next pump sends
      return;
    }
    if (res === 'DONE') {
      job = null;
      bar.hidden = true;
      return;
    }
    const why = b.get('ERR') || '';
    if (why === 'STOPPED') return;  // the page asked for it
    const hadJob = job;
    job = null;
    bar.hidden = true;
    if (hadJob && hadJob.started && hadJob.ws.readyState === WebSocket.OPEN)
      chat.send([['CMD', 'SHARE'], ['STOP', '1']]);
    say(T[why] || T.failed);
  }

  // ---- In the log -----------------------------------------------------------
  function nameOf(raw) {
    try { return decodeURIComponent(raw); } catch (e) { return raw; }
  }
  // Only addresses of this server's share folder are shown as files;
  // anything else stays a plain link.
  function render(address) {
    let u;
    try { u = new URL(address); } catch (e) { return null; }
    if (u.origin !== location.origin || u.search || u.hash) return null;
    const m = SHARE_RE.exec(u.pathname);
    if (!m) return null;
    const name = nameOf(m[2]) || T.file;
    return IMAGE_RE.test(name) ? thumbnail(address, name) : chip(address, name);
  }

  function thumbnail(address, name) {
    const a = make('a', 'share-thumb');
    a.href = address;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    const img = make('img');
    img.src = address;
    img.alt = name;
    img.loading = 'lazy';
    img.decoding = 'async';
    img.width = 240;
    img.height = 180;
    // Not a picture after all (the server sends it as a download): a chip.
    img.addEventListener('error', () => a.replaceWith(chip(address, name)), { once: true });
    a.append(img);
    return a;
  }

  const sizes = new Map();
  const watcher = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      watcher.unobserve(e.target);
      fillSize(e.target);
    }
  }) : null;
  // The size comes from the answer's head; the body is not read.
  function fillSize(node) {
    const address = node.href;
    const put = (n) => { node.querySelector('.share-size').textContent = sizeText(n); };
    if (sizes.has(address)) return put(sizes.get(address));
    const stop = new AbortController();
    fetch(address, { signal: stop.signal, cache: 'no-store' }).then((res) => {
      const n = Number(res.headers.get('Content-Length'));
      stop.abort();
      if (!res.ok || !Number.isFinite(n)) return;
      sizes.set(address, n);
      put(n);
    }).catch(() => {});
  }

  function chip(address, name) {
    const a = make('a', 'share-chip');
    a.href = address;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.setAttribute('download', name);
    a.append(make('span', 'share-chip-icon', '\u{1F4C4}'), make('span', 'share-chip-name', name),
      make('span', 'share-size', ''));
    a.firstChild.setAttribute('aria-hidden', 'true');
    if (watcher) watcher.observe(a);
    else fillSize(a);
    return a;
  }

  window.morvalenShare = { onReply: onReply, render: render };
})();
