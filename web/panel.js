// ravelin remote panel: shows what the status frame publishes in window.status, asks the program
// how the device is doing (cl=health), keeps a trend of the reading and the journal of exchanges,
// keeps the two frames alive and sends new set values. The page head has set window.ravelinPanel
// up. Everything that comes from the device or the journal is put on the page as text.
(function () {
  'use strict';

  var panel = window.ravelinPanel;
  var base = panel.base;
  var DAT_URL = base + 'index.php?cl=dat';
  var MKF_URL = base + 'index.php?cl=mkf';
  var REG_URL = base + 'index.php?cl=reg&rn=sq';
  var HEALTH_URL = base + 'index.php?cl=health';
  var JOURNAL_URL = base + 'index.php?cl=journal';
  var TREND_URL = base + 'index.php?cl=trend';
  var ACK_URL = base + 'index.php?cl=ack';
  var ALARM_ROWS = 10;
  // Without a reading for this long (or three reload cycles, if they are slower) the figures
  // on screen are no longer the device's: say so instead of showing a frozen value.
  var STALE_MIN_MS = 2500;
  var RETRY_MS = 3000;
  var FULL_SCALE = 4095;
  var DEVICE_MAX = 9999;
  var TREND_MS = 10 * 60 * 1000;
  var JOURNAL_ROWS = 50;

  var $ = function (id) { return document.getElementById(id); };
  // Most of what the 250 ms watch writes is what stands there already: a write that changes
  // nothing would still make the browser lay the page out again, so only changes are written.
  function setText(id, text) {
    var el = typeof id === 'string' ? $(id) : id;
    text = String(text);
    if (el.textContent !== text) el.textContent = text;
  }
  function setClass(el, name) {
    if (el.className !== name) el.className = name;
  }
  function setStyle(el, prop, value) {
    if (el.style[prop] !== value) el.style[prop] = value;
  }
  var root = $('panel');
  // The three frames are made here and put on the page one at a time, each in a task of its
  // own once the panel stands: a frame is a document of its own to set up, and all of them
  // within the page's parse made one long stretch in which the page could not respond.
  function makeFrame(attrs) {
    var f = document.createElement('iframe');
    Object.keys(attrs).forEach(function (k) { f.setAttribute(k, attrs[k]); });
    return f;
  }
  var datFrame = makeFrame({ 'class': 'dat-frame', id: 'dat-frame', title: 'status frame',
                             tabindex: '-1', 'aria-hidden': 'true' });
  var mkfFrame = makeFrame({ 'class': 'key-frame', id: 'mkf-frame', name: 'mkf', title: 'mode keys',
                             scrolling: 'no', tabindex: '-1', 'aria-hidden': 'true', inert: '' });
  var regFrame = makeFrame({ 'class': 'reg-frame', id: 'reg-frame', title: 'regulator',
                             scrolling: 'no' });
  // The frame's page holds the focus while the panel's window has none: the ring goes round the
  // frame (a frame owner is not :focus in every browser).
  window.addEventListener('blur', function () {
    setTimeout(function () { regFrame.classList.toggle('focused', document.activeElement === regFrame); }, 0);
  });
  window.addEventListener('focus', function () { regFrame.classList.remove('focused'); });
  var loadedAt = Date.now();
  var lastRetry = 0;
  var state = '';
  var shownSq = null;
  var readingFresh = false;

  // --- numbers --------------------------------------------------------------------------------

  // The program's text-to-number rule: leading blanks, a sign, digits with at most one point;
  // whatever follows is ignored; no number gives 0.
  function textToNumber(text) {
    var m = /^ *([+-]?)(\d+\.?\d*|\.\d+)/.exec(String(text));
    if (!m) return 0;
    var v = parseFloat(m[2]);
    return m[1] === '-' ? -v : v;
  }

  // Raw units to percent of full scale (x * 100 / 4096), two decimals, halves away from zero.
  // x * 625 / 256 is the percent times 100 and exact for every whole raw value. (A 12-bit value
  // holds no more than two decimals; the status frame itself keeps its four.)
  function percentText(raw) {
    var x = textToNumber(raw);
    var scaled = Math.round(Math.abs(x) * 625 / 256);
    if (!isFinite(scaled)) return '-';
    var s = String(scaled);
    while (s.length < 3) s = '0' + s;
    s = s.slice(0, -2) + '.' + s.slice(-2);
    return (x < 0 && scaled !== 0 ? '-' : '') + s;
  }

  function percentOf(raw) { return textToNumber(raw) * 100 / 4096; }

  // A published percentage (four decimals) with two, halves away from zero.
  function fixed2(v) {
    if (typeof v !== 'number' || !isFinite(v)) return String(v);
    var r = Math.round(Math.abs(v) * 100 + 1e-7) / 100;
    return (v < 0 && r !== 0 ? '-' : '') + r.toFixed(2);
  }

  // What the device receives for a typed value: the whole number (halves away from zero) or
  // null when the device cannot take it (its command holds four digits, no sign).
  function deviceValue(text) {
    var v = textToNumber(text);
    var r = (v < 0 ? -1 : 1) * Math.round(Math.abs(v));
    if (!(r >= 0 && r <= DEVICE_MAX) || v < 0) return null;
    return r;
  }

  function digits4(r) { return ('000' + r).slice(-4); }

  // --- process units (UNIT, SCALE of the program's settings, through cl=health) ---------------

  // value = low + raw * (high - low) / span; without settings the percent of 4096.
  var units = { unit: '%', low: 0, high: 100, span: 4096, lo: null, hi: null, modes: [],
                alarm: 'none', ack: null };
  panel.units = units;

  function processOf(raw) { return units.low + raw * (units.high - units.low) / units.span; }
  function rawOf(value) { return (value - units.low) * units.span / (units.high - units.low); }
  // Decimals that show one raw step (0 to 6).
  function decimals() {
    var step = Math.abs(units.high - units.low) / units.span;
    return step > 0 ? Math.max(0, Math.min(6, Math.ceil(-Math.log10(step)))) : 0;
  }
  function processText(value) {
    if (typeof value !== 'number' || !isFinite(value)) return '--';
    var t = value.toFixed(decimals());
    return /^-[0.]*$/.test(t) ? t.slice(1) : t;
  }
  // Round values in the unit between a and b for a scale's labels: steps of 1, 2, 2.5 or 5 times
  // a power of ten, about `count` of them. Each with its place in percent of 4096 (the bar's and
  // the trend's own measure) and its label.
  function roundTicks(a, b, count) {
    var lo = Math.min(a, b), hi = Math.max(a, b);
    var rough = (hi - lo) / count;
    if (!(rough > 0) || !isFinite(rough)) return [];
    var p10 = Math.pow(10, Math.floor(Math.log10(rough)));
    var step = [1, 2, 2.5, 5, 10].map(function (f) { return f * p10; })
      .filter(function (st) { return st >= rough * 0.999; })[0];
    var ticks = [];
    for (var k = Math.ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k++) {
      var v = k * step;
      ticks.push({ value: v, pct: rawOf(v) * 100 / 4096, label: String(Number(v.toFixed(6))) });
    }
    return ticks;
  }

  // A published percentage (the status frame's) back to the raw value it came from.
  function rawOfPercent(pct) { return Math.round(pct * 4096 / 100); }

  function applySettings(h) {
    if (typeof h.unit === 'string') units.unit = h.unit;
    if (Array.isArray(h.scale) && h.scale.length === 3 && h.scale[0] !== h.scale[1]) {
      units.low = h.scale[0]; units.high = h.scale[1]; units.span = h.scale[2];
    }
    units.lo = typeof h.alarm_lo === 'number' ? h.alarm_lo : null;
    units.hi = typeof h.alarm_hi === 'number' ? h.alarm_hi : null;
    if (Array.isArray(h.modes)) units.modes = h.modes;
    units.alarm = typeof h.alarm === 'string' ? h.alarm : 'none';
    units.ack = h.alarm_ack && typeof h.alarm_ack.time === 'string' ? h.alarm_ack : null;
    setText('sw-unit', units.unit);
    setText('sq-unit', units.unit);
    setText('trend-unit', units.unit);
    showScale();
    var labels = document.querySelectorAll('#key-labels button[data-key]');
    for (var i = 0; i < labels.length; i++) {
      var k = Number(labels[i].getAttribute('data-key'));
      var name = units.modes[k - 1];
      if (name) setText(labels[i], name);
    }
    if (!sendRaw.checked) setText('send-label', 'New set value in ' + units.unit);
    showAlarm();
  }

  // The gauge's labels at round values in the unit, where those values lie on the bar.
  var shownScale = '';
  function showScale() {
    var ticks = roundTicks(processOf(0), processOf(4096), 4).filter(function (t) {
      return t.pct >= -0.01 && t.pct <= 100.01;
    });
    var key = ticks.map(function (t) { return t.label + '@' + t.pct; }).join(' ');
    if (key === shownScale) return;
    shownScale = key;
    var scale = $('gauge-scale');
    scale.textContent = '';
    ticks.forEach(function (t) {
      var span = document.createElement('span');
      span.textContent = t.label;
      span.style.left = Math.max(0, Math.min(100, t.pct)) + '%';
      if (t.pct < 3) span.className = 'first';
      else if (t.pct > 97) span.className = 'last';
      scale.appendChild(span);
    });
  }

  // The alarm as the program tracks it: a banner, said once by screen readers (role=alert), and
  // while nobody has acknowledged it a button to do so; who did and when, once someone has.
  var shownAlarm = 'none';
  var shownAck = null;
  function showAlarm() {
    var a = units.alarm;
    var on = a === 'hi' || a === 'lo';
    root.classList.toggle('alarm', on);
    var ackKey = units.ack ? units.ack.time + ' ' + units.ack.client : null;
    if (a === shownAlarm && ackKey === shownAck) return;
    var changed = a !== shownAlarm;
    shownAlarm = a;
    shownAck = ackKey;
    var banner = $('alarm-banner');
    if (on) {
      var limit = a === 'hi' ? units.hi : units.lo;
      if (changed) {
        setText('alarm-text', (a === 'hi' ? 'HIGH ALARM: the reading is above ' : 'LOW ALARM: the reading is below ') +
          (limit === null ? 'its limit' : processText(limit) + ' ' + units.unit));
      }
      setText('alarm-ack-note', units.ack ? 'acknowledged ' + utcClock(Date.parse(units.ack.time)) +
        (units.ack.client ? ' from ' + units.ack.client : '') : '');
      $('alarm-ack').hidden = !!units.ack;
      banner.hidden = false;
    } else {
      setText('alarm-text', '');
      setText('alarm-ack-note', '');
      banner.hidden = true;
    }
    if (changed || ackKey) loadAlarms();
  }

  // "2026-12-13 03:04:05 UTC": the journal's own time (UTC), as the CSV has it.
  function utcClock(ms) {
    if (!isFinite(ms)) return '';
    var d = new Date(ms);
    return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate()) + ' ' +
      pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes()) + ':' + pad2(d.getUTCSeconds()) + ' UTC';
  }

  $('alarm-ack').addEventListener('click', function () {
    var button = $('alarm-ack');
    var seen = units.alarm;
    if (seen !== 'hi' && seen !== 'lo') return;
    button.disabled = true;
    // The alarm seen goes with it: one that changed meanwhile is not acknowledged unseen. The
    // answer is the health page as it stands after the acknowledgement.
    fetchBytes(ACK_URL + '&alarm=' + seen).then(function (text) {
      var h = JSON.parse(text);
      if (h && typeof h.state === 'string') {
        health = h;
        healthAt = Date.now();
        applySettings(h);
      }
      journalNow();
    }).catch(function () {
      setText('alarm-ack-note', 'not acknowledged: no answer from the program');
    }).then(function () {
      button.disabled = false;
    });
  });

  // The last alarms (entered, acknowledged, cleared) from the program's journal, newest first.
  var ALARM_WORDS = { entered: 'entered', cleared: 'cleared', acknowledged: 'acknowledged' };
  var alarmsBusy = false;
  function loadAlarms() {
    if (alarmsBusy) return;
    alarmsBusy = true;
    fetchBytes(JOURNAL_URL + '&origin=ALARM&limit=' + ALARM_ROWS).then(function (text) {
      var rows = parseCsv(text);
      if (!rows.length || rows[0][0] !== 'time') return;
      var list = $('alarm-list');
      var frag = document.createDocumentFragment();
      for (var i = rows.length - 1; i >= 1; i--) {
        var f = rows[i];
        if (f.length < 5 || f[1] !== 'ALARM') continue;
        var m = /^(hi|lo) (entered|cleared|acknowledged)$/.exec(f[3]);
        var li = document.createElement('li');
        var time = document.createElement('span');
        time.className = 'a-time';
        time.textContent = utcClock(Date.parse(f[0])) || f[0];
        var what = document.createElement('span');
        what.className = 'a-what' + (m ? ' ' + m[2] : '');
        what.textContent = m ? (m[1] === 'hi' ? 'high alarm ' : 'low alarm ') + ALARM_WORDS[m[2]] : f[3];
        var detail = document.createElement('span');
        detail.className = 'a-detail';
        detail.textContent = (f[4] ? 'reading ' + f[4] : '') + (f[2] ? (f[4] ? ', ' : '') + 'from ' + f[2] : '');
        li.appendChild(time);
        li.appendChild(what);
        li.appendChild(detail);
        frag.appendChild(li);
      }
      list.textContent = '';
      list.appendChild(frag);
      setText('alarm-list-note', list.children.length ? '' : 'no alarms in the journal');
    }).catch(function () {
      // an older program, or a refused request: the list stays as it was
    }).then(function () {
      alarmsBusy = false;
    });
  }

  function median(list) {
    if (!list.length) return 0;
    var a = list.slice().sort(function (x, y) { return x - y; });
    return a[a.length >> 1];
  }

  function cycleMs() { return median(panel.intervals) || 1000; }

  function ageText(ms) {
    if (ms === null || ms === undefined || !isFinite(ms)) return 'no answer yet';
    if (ms < 60000) return 'last answer ' + (ms / 1000).toFixed(1) + ' s ago';
    if (ms < 3600000) return 'last answer ' + Math.floor(ms / 60000) + ' min ago';
    return 'last answer ' + (ms / 3600000).toFixed(1) + ' h ago';
  }

  // Device bytes as readable text: control characters written out, so CR LF stays visible.
  function visible(text) {
    return String(text).replace(/[\x00-\x1f\x7f]/g, function (c) {
      if (c === '\r') return '\\r';
      if (c === '\n') return '\\n';
      if (c === '\t') return '\\t';
      return '\\x' + ('0' + c.charCodeAt(0).toString(16)).slice(-2);
    });
  }

  // --- the device's state (cl=health) -------------------------------------------------------

  // The program's own word on the port: null until cl=health has answered once. A program
  // without that page is watched through the status frame alone.
  var health = null;
  var healthAt = 0;        // when the last health answer arrived

  function fetchBytes(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.arrayBuffer();
    }).then(function (buf) {
      // The program's pages for machines (health, journal) are UTF-8.
      return new TextDecoder('utf-8').decode(buf);
    });
  }

  function pollHealth() {
    return fetchBytes(HEALTH_URL).then(function (text) {
      var h = JSON.parse(text);
      if (!h || typeof h.state !== 'string') throw new Error('not a health page');
      health = h;
      healthAt = Date.now();
      applySettings(h);
      showMqtt(h.mqtt);
    }).catch(function () {
      // no health page (an older program) or a refused request: the last word stands
    });
  }

  // The MQTT client in the footer, when the program has one configured.
  function showMqtt(m) {
    var el = $('mqtt');
    if (!el) return;
    if (!m) {
      el.hidden = true;
      return;
    }
    var text = 'MQTT ' + (m.connected ? 'connected' : 'not connected');
    if (m.queued) text += ' \u00b7 ' + m.queued + ' queued';
    if (m.dropped) text += ' \u00b7 ' + m.dropped + ' dropped';
    setText(el, text);
    el.hidden = false;
  }

  function lastAnswerAge() {
    if (!health || health.last_answer_ms_ago === null || health.last_answer_ms_ago === undefined) {
      return null;
    }
    return health.last_answer_ms_ago + (Date.now() - healthAt);
  }

  // --- showing the published values ---------------------------------------------------------

  var MODE_NOTES = {
    '1': 'shows the device\'s reading',
    '2': 'shows the set value, as sent',
  };

  function show() {
    var s = window.status;
    var has = Object.prototype.hasOwnProperty;
    var mode = has.call(s, 'mod') ? String(s.mod) : '';
    var published = mode === '1' || mode === '2';
    root.classList.toggle('no-mode-value', !published && has.call(s, 'sw'));
    // The reading itself comes from the program's word on the device (see showReading).
    if (!health) showReading();
    setText('mode-now', mode === '' ? '-' : mode);
    setText('sw-caption', mode === '2' ? 'Set value' : 'Reading');
    root.classList.toggle('mode-2', mode === '2');
    var named = units.modes[Number(mode) - 1];
    setText('sw-note', 'mode ' + (mode || '?') + (named ? ' (' + named + ')' : '') + ': ' +
      (MODE_NOTES[mode] || 'publishes no value'));
    lightKey(mode);

    if (has.call(s, 'sq')) {
      if (shownSq !== null && String(s.sq) !== shownSq) {
        regFrame.src = REG_URL;  // changed elsewhere
        journalNow();
      }
      shownSq = String(s.sq);
    }
    showSetValue();
  }

  // The set value shown is the one the device has confirmed; a value sent and not confirmed is
  // pending, beside it, never in its place. After a reopen the device may hold anything: the value
  // is unknown until it confirms one, and the last one sent stands beside it. A program without
  // that word (no "set_value" on its health page) has only the status frame's stored value.
  function setDigits(command) { return String(textToNumber(String(command).slice(2))); }
  function showSetValue() {
    var sv = health && health.set_value;
    var shown = null, pending = null;
    var unknown = !!(sv && sv.unknown === true);
    if (sv && typeof sv.command === 'string') {
      shown = unknown ? null : sv.confirmed ? setDigits(sv.command)
        : (sv.last_confirmed ? setDigits(sv.last_confirmed) : null);
      if (!sv.confirmed) pending = setDigits(sv.command);
    } else if (shownSq !== null) {
      shown = shownSq;
    }
    setText('sq-raw', shown === null ? '----' : shown);
    setText('sq-unknown', unknown ? 'unknown since the device came back' : '');
    root.classList.toggle('sq-unknown', unknown);
    var sqp = shown === null ? '--.--' : percentText(shown);
    setText('sq-pct', shown === null ? '--.--' : processText(processOf(textToNumber(shown))));
    var mark = $('sq-mark');
    var p = parseFloat(sqp);
    setStyle(mark, 'display', isFinite(p) ? 'block' : 'none');
    setStyle(mark, 'left', Math.max(0, Math.min(100, isFinite(p) ? p : 0)) + '%');
    var pend = $('sq-pending');
    setText(pend, pending === null ? '' : (unknown ? 'last sent ' : 'pending ') + pending + ' (' +
      processText(processOf(textToNumber(pending))) + ' ' + units.unit + ')');
    pend.classList.toggle('on', pending !== null);
    // After a reopen the device may hold anything: one click sends the wanted value again.
    var resend = $('resend-button');
    var offer = !!(sv && !sv.confirmed && health.reopens > 0 && health.state !== 'lost' &&
                   health.state !== 'closed');
    setText(resend, offer ? 'resend ' + setDigits(sv.command) : '');
    resend.classList.toggle('on', offer);
    showConfirm();
  }

  // The reading is the device's last good one as the program tells it (cl=health), never the
  // frame's figure: the frame publishes 0 for an empty answer and takes any four characters. Until
  // the program has answered there is none ("no reading yet"); a reading that is no longer current
  // stays on screen greyed, with its age. Mode 2 publishes the set value as sent.
  function healthReading() {
    var r = health && health.reading;
    return r && typeof r.raw === 'number' ? r : null;
  }
  function showReading() {
    var s = window.status;
    var mode = String(s.mod);
    var sw = null;  // percent of 4096
    if (mode === '1') {
      var r = healthReading();
      if (r) sw = r.raw * 100 / 4096;
    } else if (mode === '2' && typeof s.sw === 'number') {
      sw = s.sw;
    }
    setText('sw-value', sw === null ? '--.--' : processText(processOf(rawOfPercent(sw))));
    var pct = typeof sw === 'number' ? Math.max(0, Math.min(100, sw)) : 0;
    // a scale, not a width: the bar then moves without laying the page out again
    setStyle($('sw-bar'), 'transform', 'scaleX(' + pct / 100 + ')');
  }

  function lightKey(mode) {
    var faces = document.querySelectorAll('.key-face, .key-labels li');
    for (var i = 0; i < faces.length; i++) {
      faces[i].classList.toggle('lit', faces[i].getAttribute('data-key') === mode);
    }
  }

  var STATE_TEXT = {
    live: 'LIVE',
    silent: 'DEVICE SILENT',
    garbled: 'ANSWERS GARBLED',
    lost: 'PORT LOST',
    open: 'PORT OPEN',
    closed: 'PORT CLOSED',
    stale: 'NO DATA',
    unwatched: 'NOT WATCHED',
    waiting: 'connecting\u2026',
  };

  var BANNER_NOTE = {
    lost: 'the device is gone: the figures below are not the device\'s',
    silent: 'the device does not answer: the figures below are not the device\'s',
    garbled: 'the device\'s answers do not fit their commands (wrong speed?): no readings',
    open: 'the port is open again, the device has not answered yet',
    closed: 'the program has closed the port',
    stale: 'the program does not answer',
    unwatched: 'nobody has asked the device for a while: its last reading may be old',
  };

  function setState(next) {
    if (next === state) return;
    state = next;
    root.setAttribute('data-state', next);
    // Anything but a live device greys what the device is said to hold.
    root.classList.toggle('fault', next !== 'live' && next !== 'waiting');
    setText('link-text', STATE_TEXT[next] || next);
    setText('banner-state', STATE_TEXT[next] || next);
    setText('banner-note', BANNER_NOTE[next] || '');
    if (next === 'live') reviveKeys();
    drawSoon();
  }

  // The device's last good reading as the program knows it: its age in ms, or null.
  function readingAge() {
    if (!health || !health.reading) return null;
    return health.reading.ms_ago + (Date.now() - healthAt);
  }
  function hasReadingField() { return !!health && Object.prototype.hasOwnProperty.call(health, 'reading'); }

  // Several times a second, and whenever a value arrives: is the program delivering, and is what
  // it delivers the device's?
  function watch() {
    var now = Date.now();
    var cycle = median(panel.intervals);
    var limit = Math.max(STALE_MIN_MS, 3 * cycle);
    var since = panel.last ? now - panel.last : now - loadedAt;
    var framesFlow = panel.last && since <= limit;
    var next;
    if (!framesFlow) {
      next = panel.last ? 'stale' : 'waiting';  // the program delivers nothing
    } else if (health) {
      // the newest word of the program on its port (a refused request keeps the one before)
      next = health.state === 'answering' ? 'live' : health.state;
    } else {
      next = 'waiting';  // frames, but not yet the program's word on the device
    }
    // The reading on screen is the device's only while frames flow, the port answers and the
    // newest status query got an answer (an empty one is published as 0).
    readingFresh = next === 'live' && framesFlow && !!healthReading();
    var badAnswer = false;
    if (readingFresh && health) {
      var last = health.last;
      var age = lastAnswerAge();
      if (last && last.command === 'S=????' && last.answer === '') readingFresh = false;
      // An answer that does not fit its command is no reading, whatever the frame made of it.
      if (last && last.command === 'S=????' && last.check === 'bad') {
        readingFresh = false;
        badAnswer = true;
      }
      if (age !== null && age > limit) readingFresh = false;
      if (hasReadingField()) {
        var rAge = readingAge();
        if (rAge === null || rAge > limit) readingFresh = false;
        // the program's own word: stale, unwatched, or not the answer to the newest query
        if (health.reading && health.reading.current === false) readingFresh = false;
      }
    }
    setState(next);
    root.classList.toggle('reading-stale', !readingFresh);

    var age2 = lastAnswerAge();
    setText('link-age', health && next !== 'live' && next !== 'stale' && next !== 'waiting'
      ? ageText(age2) : '');
    setText('banner-age', next === 'stale' ? ''
      : (health ? '\u00b7 ' + ageText(age2) : ''));
    setText('stale-mark', badAnswer ? 'not a reading: the answer did not fit'
      : next === 'live' ? 'stale: no answer to the last query'
      : (health ? 'stale \u00b7 ' + ageText(age2) : 'stale'));

    if (!framesFlow && since > limit && now - lastRetry > RETRY_MS) {
      // A failed reload leaves the frame on an error page that never reloads itself:
      // start it again so the panel recovers as soon as the program answers.
      lastRetry = now;
      datFrame.src = DAT_URL;
    }
    if (hasReadingField()) {
      // Counted from the device's last good answer, not from the last frame.
      var rAge2 = readingAge();
      setText('last-update', rAge2 === null ? 'no reading yet'
        : 'last reading ' + (rAge2 / 1000).toFixed(1) + ' s ago');
    } else {
      setText('last-update', 'no reading yet');
    }
    showSetValue();
    setText('cycle', cycle ? 'cycle ' + (cycle / 1000).toFixed(2) + ' s' : '');
  }

  var pending = false;
  var lastFrameSeen = 0;
  panel.changed = function () {
    if (pending) return;
    pending = true;
    setTimeout(function () {
      pending = false;
      watch();
      show();
      if (panel.last !== lastFrameSeen) {
        lastFrameSeen = panel.last;
        framePoint = true;  // drawn once health has told whether the reading is the device's
        round();
      }
    }, 0);
  };

  // A health and journal round after every status frame, so the state shown is that of the
  // newest status query; one request after the other, so the panel never takes more than one of
  // the program's few connection slots besides the frame. Without frames, a round every cycle.
  var roundBusy = false;
  var framePoint = false;
  var lastRound = 0;
  var lastJournal = 0;
  function round() {
    if (roundBusy) return;
    roundBusy = true;
    lastRound = Date.now();
    pollHealth().then(function () {
      watch();
      showReading();
      if (framePoint) {
        framePoint = false;
        addTrendPoint();
      }
      if (Date.now() - lastJournal < 1000) return null;  // the journal need not be newer
      lastJournal = Date.now();
      return pollJournal();
    }).then(function () {
      return trendDue() ? loadServerTrend() : null;
    }).then(function () {
      roundBusy = false;
      if (framePoint) round();  // a frame came meanwhile
    });
  }
  function roundIfDue() {
    if (Date.now() - lastRound > Math.max(1000, 1.5 * cycleMs())) round();
  }

  // --- the trend ------------------------------------------------------------------------------

  // Points of the last ten minutes: t (browser time), r (reading in percent, or null where the
  // device gave none or the mode publishes none) and s (set value in percent, null where no frame
  // came). A gap in time longer than three cycles is a gap in the lines too.
  //
  // The hour and the day come from the program (cl=trend): per pixel column of the plot the
  // lowest and highest reading and the set values confirmed there, columns without a reading
  // left out. `server` is its last answer, with `at` the browser's time when it came.
  var SPANS = { 600: 'last 10 minutes', 3600: 'last hour', 86400: 'last 24 hours' };
  var SPAN_KEY = 'ravelin-trend-span';
  var PLOT = { left: 44, right: 8, top: 8, bottom: 20 };
  var trend = { points: [], drawn: { r: [], s: [] }, span: 600, server: null, columns: [],
                labels: [], asked: null, shownMs: null };
  panel.trend = trend;
  var canvas = $('trend');

  // One column per CSS pixel of the plot, as many as the program gives at most.
  function plotColumns() {
    return Math.min(4000, Math.max(1, Math.round((canvas.clientWidth || 300) - PLOT.left - PLOT.right)));
  }

  // The hour is asked for again every 10 s, the day every minute (about a column each), and
  // at once when the plot's width changed; after a failed request, 10 s later.
  var trendFailedAt = 0;
  function trendDue() {
    if (trend.span === 600 || Date.now() - trendFailedAt < 10000) return false;
    var sv = trend.server;
    return !sv || sv.px !== plotColumns() || Date.now() - sv.at > (trend.span > 3600 ? 60000 : 10000);
  }

  var trendAsks = 0;
  function loadServerTrend() {
    var span = trend.span;
    var px = plotColumns();
    var mine = ++trendAsks;
    return fetchBytes(TREND_URL + '&span=' + span + '&px=' + px).then(function (text) {
      if (mine !== trendAsks || trend.span !== span) return;  // another span was chosen since
      var t = JSON.parse(text);
      if (!t || !Array.isArray(t.buckets) || !(t.to > t.from)) throw new Error('not a trend page');
      trend.server = { span: span, px: t.px, from: t.from, to: t.to, at: Date.now(), buckets: t.buckets };
      drawTrend();
      if (trend.asked !== null) {
        trend.shownMs = Math.round(performance.now() - trend.asked);
        trend.asked = null;
      }
    }).catch(function () {
      // an older program without the page, or a refused request: tried again when due
      trendFailedAt = Date.now();
    });
  }

  function selectSpan(span, chosen) {
    if (!SPANS[span]) span = 600;
    if (chosen) {
      try { localStorage.setItem(SPAN_KEY, String(span)); } catch (e) { /* not remembered then */ }
    }
    var buttons = $('trend-spans').querySelectorAll('button[data-span]');
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].setAttribute('aria-pressed', String(Number(buttons[i].getAttribute('data-span')) === span));
    }
    setText('trend-span-text', SPANS[span]);
    canvas.setAttribute('aria-label', 'reading and set value over the ' + SPANS[span] + ', times in UTC');
    if (span === trend.span && (span === 600 || trend.server)) return;
    trend.span = span;
    trend.server = null;
    trend.shownMs = null;
    trendFailedAt = 0;
    trend.asked = span === 600 ? null : performance.now();
    drawTrend();
    if (span !== 600 && !roundBusy) round();
  }

  function addTrendPoint() {
    var s = window.status;
    var mode = String(s.mod);
    var r = null;
    if (readingFresh && mode === '1' && healthReading()) r = healthReading().raw * 100 / 4096;
    var sq = Object.prototype.hasOwnProperty.call(s, 'sq') ? percentOf(s.sq) : null;
    var now = Date.now();
    trend.points.push({ t: now, r: r, s: sq });
    while (trend.points.length && trend.points[0].t < now - TREND_MS) trend.points.shift();
    drawTrend();
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // A state change redraws in a task of its own: the first one comes while the panel's script
  // is still being run, and the canvas's first drawing need not lengthen that.
  var drawQueued = false;
  function drawSoon() {
    if (drawQueued) return;
    drawQueued = true;
    setTimeout(function () { drawQueued = false; drawTrend(); }, 0);
  }

  function drawTrend() {
    var ctx = canvas.getContext('2d');
    var ratio = window.devicePixelRatio || 1;
    var cssW = canvas.clientWidth || 300;
    var cssH = canvas.clientHeight || 150;
    if (canvas.width !== Math.round(cssW * ratio) || canvas.height !== Math.round(cssH * ratio)) {
      canvas.width = Math.round(cssW * ratio);
      canvas.height = Math.round(cssH * ratio);
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, cssW, cssH);

    // The live ten minutes in the browser's time; the program's hour or day in the program's,
    // moved on by the time since its answer.
    var spanMs = trend.span * 1000;
    var sv = trend.span !== 600 && trend.server && trend.server.buckets ? trend.server : null;
    var now = sv ? sv.to + (Date.now() - sv.at) : Date.now();
    var t0 = now - spanMs;
    var left = PLOT.left, right = PLOT.right, top = PLOT.top, bottom = PLOT.bottom;
    var w = cssW - left - right, h = cssH - top - bottom;
    var top100 = 100;
    if (trend.span === 600) {
      trend.points.forEach(function (p) {
        if (p.r !== null) top100 = Math.max(top100, p.r);
        if (p.s !== null) top100 = Math.max(top100, p.s);
      });
    } else if (sv) {
      sv.buckets.forEach(function (b) {
        if (b.hi !== null) top100 = Math.max(top100, b.hi * 100 / 4096);
        b.set.forEach(function (q) { top100 = Math.max(top100, q * 100 / 4096); });
      });
    }
    var ymax = Math.ceil(top100 / 25) * 25;
    var x = function (t) { return left + (t - t0) / spanMs * w; };
    var y = function (v) { return top + h - Math.max(0, Math.min(ymax, v)) / ymax * h; };

    // colours of the theme in use
    var css = getComputedStyle(canvas);
    var colour = function (name, fallback) { return css.getPropertyValue(name).trim() || fallback; };

    // the alarm band: what lies beyond a limit is shaded, the limit itself a dashed line
    var limitY = function (limit) { return y(rawOf(limit) * 100 / 4096); };
    ctx.fillStyle = colour('--alarm', '#ff5b4f');
    ctx.globalAlpha = 0.12;
    if (units.hi !== null) {
      var yh = limitY(units.hi);
      if (yh > top) ctx.fillRect(left, top, w, Math.min(h, yh - top));
    }
    if (units.lo !== null) {
      var yl = limitY(units.lo);
      if (yl < top + h) ctx.fillRect(left, Math.max(top, yl), w, top + h - Math.max(top, yl));
    }
    ctx.globalAlpha = 1;
    ctx.strokeStyle = colour('--alarm', '#ff5b4f');
    ctx.setLineDash([4, 3]);
    [units.lo, units.hi].forEach(function (limit) {
      if (limit === null) return;
      var ly = Math.round(limitY(limit)) + 0.5;
      if (ly < top || ly > top + h) return;
      ctx.beginPath();
      ctx.moveTo(left, ly);
      ctx.lineTo(left + w, ly);
      ctx.stroke();
    });
    ctx.setLineDash([]);
    canvas.setAttribute('data-band', [units.lo, units.hi].filter(function (v) { return v !== null; }).join(','));

    // grid and axes, labelled in the process unit
    ctx.font = '12px "DejaVu Sans Mono", monospace';
    ctx.fillStyle = colour('--ink-dim', '#a3afba');
    ctx.strokeStyle = colour('--well-line', '#26303a');
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    // at round values in the unit, where they lie on the percent axis
    roundTicks(processOf(0), processOf(ymax * 4096 / 100), 4).forEach(function (tk) {
      if (tk.pct < -0.01 || tk.pct > ymax + 0.01) return;
      var ty = Math.round(y(tk.pct)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(left, ty);
      ctx.lineTo(left + w, ty);
      ctx.stroke();
      ctx.fillText(tk.label, left - 4, y(tk.pct));
    });
    // time axis: clock times at whole minutes or hours, far enough apart for their labels;
    // a label at an edge is moved inside the canvas rather than cut
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    var step = [2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440].map(function (m) { return m * 60000; })
      .filter(function (ms) { return ms / spanMs * w >= 56; })[0] || 86400000;
    var labels = [];
    var tick = Math.ceil(t0 / step) * step;
    for (; tick <= now; tick += step) {
      var tx = Math.round(x(tick)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(tx, top);
      ctx.lineTo(tx, top + h);
      ctx.stroke();
      var d = new Date(tick);
      var label = pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes());
      var half = ctx.measureText(label).width / 2;
      var lx = Math.max(half + 1, Math.min(cssW - half - 1, tx));
      ctx.fillText(label, lx, top + h + 4);
      labels.push({ text: label, left: lx - half, right: lx + half });
    }
    trend.labels = labels;
    canvas.setAttribute('data-span', String(trend.span));

    var gap = Math.max(STALE_MIN_MS, 3 * cycleMs());
    function line(key, colour) {
      var drawn = [];
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2;
      ctx.beginPath();
      var prev = null;
      trend.points.forEach(function (p) {
        var val = p[key];
        if (val === null || p.t < t0) { prev = null; return; }
        var px = x(p.t), py = y(val);
        // Points from the journal hold their value until the next row (an unchanged reading is
        // written once a minute): those are joined across the time between.
        var joined = prev && (p.t - prev.t <= gap || p.held);
        if (joined) ctx.lineTo(px, py);
        else ctx.moveTo(px, py);
        // a lone point still shows
        if (!joined) ctx.rect(px - 1, py - 1, 2, 2);
        drawn.push([px, py]);
        prev = p;
      });
      ctx.stroke();
      return drawn;
    }
    // The program's columns: the reading's lowest to highest as a bar a column wide, joined
    // to the next column's by a line through their middles; each set value from the column where
    // it was confirmed on, across the columns with a reading. No line crosses a column without
    // one.
    function columns(colourR, colourS) {
      var drawn = [];
      if (!sv) return drawn;
      var colMs = (sv.to - sv.from) / sv.px;
      var colW = Math.max(1, colMs / spanMs * w);
      var pct = function (raw) { return raw * 100 / 4096; };
      // Without a confirmation in the span, the value the program has confirmed last stood
      // through all of it (unless the device was reopened since: then it is unknown).
      var set = null, prev = null, prevSet = null;
      var sq = health && health.set_value;
      if (sq && sq.last_confirmed && !sq.unknown && /^Q=\d+$/.test(sq.last_confirmed) &&
          !sv.buckets.some(function (b) { return b.set.length > 0; })) {
        set = Number(sq.last_confirmed.slice(2));
      }
      var mids = [], sets = [];
      sv.buckets.forEach(function (b) {
        if (b.set.length) set = b.set[b.set.length - 1];
        if (b.lo === null) return;
        var cx = x(sv.from + (b.c + 0.5) * colMs);
        if (cx < left) return;
        var yt = y(pct(b.hi)), yb = y(pct(b.lo));
        var joined = prev !== null && b.c === prev + 1;
        mids.push([cx, (yt + yb) / 2, joined]);
        if (set !== null) sets.push([cx, y(pct(set)), joined && prevSet !== null]);
        prevSet = set;
        prev = b.c;
        drawn.push({ c: b.c, x: cx, top: yt, bottom: yb, lo: b.lo, hi: b.hi });
      });
      function path(pts, colour, width) {
        ctx.strokeStyle = colour;
        ctx.lineWidth = width;
        ctx.beginPath();
        pts.forEach(function (p) {
          if (p[2]) ctx.lineTo(p[0], p[1]);
          else ctx.moveTo(p[0], p[1]);
        });
        ctx.stroke();
      }
      path(sets, colourS, 2);
      path(mids, colourR, 1.5);
      // on whole pixels, so that a bar one column wide is painted in the reading's colour
      ctx.fillStyle = colourR;
      var bw = Math.max(1, Math.round(colW));
      drawn.forEach(function (d) {
        var hgt = Math.max(2, Math.round(d.bottom - d.top));
        var bx = Math.round(d.x - bw / 2);
        d.x = bx + bw / 2;
        ctx.fillRect(bx, Math.round((d.top + d.bottom) / 2 - hgt / 2), bw, hgt);
      });
      return drawn;
    }

    var dim = state !== 'live';
    var colourS = dim ? colour('--dead', '#6b5a3a') : colour('--setp', '#ffb547');
    var colourR = dim ? colour('--ink-faint', '#7d8a96') : colour('--live', '#58e27a');
    if (trend.span === 600) {
      trend.columns = [];
      trend.drawn.s = line('s', colourS);
      trend.drawn.r = line('r', colourR);
      canvas.setAttribute('data-points', String(trend.drawn.r.length));
    } else {
      trend.drawn = { r: [], s: [] };
      trend.columns = columns(colourR, colourS);
      canvas.setAttribute('data-points', String(trend.columns.length));
    }
  }

  // The last ten minutes from the program's journal, so that a reload keeps the trend: good
  // status answers (POLL, WATCH) as readings, confirmed set commands as set values.
  var HOLD_MS = 65000;  // the journal writes an unchanged reading once a minute
  function loadTrend() {
    var from = Date.now() - TREND_MS;
    return fetchBytes(JOURNAL_URL + '&since=' + from).then(function (text) {
      var rows = parseCsv(text);
      if (!rows.length || rows[0][0] !== 'time') return;
      var pts = [];
      var sq = null;
      var held = null;  // the last reading point, held until the next row
      var hold = function (until) {
        if (held && until - held.t > 1) {
          pts.push({ t: Math.min(until - 1, held.t + HOLD_MS), r: held.r, s: held.s, held: true,
                     journal: true });
        }
      };
      for (var i = 1; i < rows.length; i++) {
        var f = rows[i];
        var t = Date.parse(f[0]);
        if (f.length < 7 || !isFinite(t)) continue;
        var origin = f[1], command = f[3], answer = f[4], check = f[6];
        if (/^Q=/.test(command) && check === 'ok') sq = percentOf(command.slice(2));
        if (command !== 'S=????' || (origin !== 'POLL' && origin !== 'WATCH')) continue;
        hold(t);
        if (check === 'ok') {
          held = { t: t, r: percentOf(answer.slice(2)), s: sq };
          pts.push({ t: t, r: held.r, s: sq, held: pts.length > 0 && pts[pts.length - 1].r !== null,
                     journal: true });
        } else {
          held = null;
          pts.push({ t: t, r: null, s: sq, journal: true });
        }
      }
      hold(Date.now());
      if (!pts.length) return;
      trend.points = pts.filter(function (p) { return p.t >= from; }).concat(trend.points)
        .sort(function (a, b) { return a.t - b.t; });
      drawTrend();
    }).catch(function () {
      // an older program without the journal: the trend starts empty
    });
  }

  // --- the journal ----------------------------------------------------------------------------

  var journal = { rows: [], newest: null, loaded: false };
  panel.journal = journal;
  var journalBusy = false;

  // RFC 4180: records end with CR LF; quoted fields may hold commas, quotes and line ends.
  function parseCsv(text) {
    var rows = [], row = [], field = '', quoted = false;
    for (var i = 0; i < text.length; i++) {
      var c = text[i];
      if (quoted) {
        if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
        else if (c === '"') quoted = false;
        else field += c;
      } else if (c === '"') {
        quoted = true;
      } else if (c === ',') {
        row.push(field); field = '';
      } else if (c === '\r' && text[i + 1] === '\n') {
        row.push(field); field = ''; rows.push(row); row = []; i++;
      } else {
        field += c;
      }
    }
    if (field !== '' || row.length) { row.push(field); rows.push(row); }
    return rows;
  }

  function pollJournal() {
    if (journalBusy) return Promise.resolve();
    journalBusy = true;
    var url = JOURNAL_URL + (journal.newest !== null ? '&since=' + journal.newest : '');
    return fetchBytes(url).then(function (text) {
      var rows = parseCsv(text);
      if (!rows.length || rows[0][0] !== 'time') throw new Error('not a journal');
      var fresh = [];
      for (var i = 1; i < rows.length; i++) {
        var f = rows[i];
        if (f.length < 6) continue;
        var ms = Date.parse(f[0]);
        fresh.push({ time: f[0], ms: ms, origin: f[1], client: f[2], command: f[3], answer: f[4],
                     duration: f[5], check: f.length > 6 ? f[6] : undefined });
        if (isFinite(ms) && (journal.newest === null || ms > journal.newest)) journal.newest = ms;
      }
      journal.loaded = true;
      if (fresh.some(function (e) { return e.origin === 'ALARM'; })) loadAlarms();
      if (fresh.length) {
        journal.rows = journal.rows.concat(fresh).slice(-JOURNAL_ROWS);
        showJournal();
      }
      showConfirm();
    }).catch(function () {
      // an older program without the journal, or a refused connection: try again next cycle
    }).then(function () {
      journalBusy = false;
    });
  }

  function journalNow() { pollJournal(); }

  function cell(tr, text, cls, title) {
    var td = document.createElement('td');
    td.className = cls;
    td.textContent = text;
    if (title) td.title = title;
    tr.appendChild(td);
  }

  function showJournal() {
    var body = $('journal-rows');
    var frag = document.createDocumentFragment();
    for (var i = journal.rows.length - 1; i >= 0; i--) {
      var e = journal.rows[i];
      var tr = document.createElement('tr');
      tr.className = 'o-' + e.origin.toLowerCase();
      // In UTC, as the CSV has it (the column's head says so).
      var d = new Date(e.ms);
      var clock = isFinite(e.ms)
        ? pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes()) + ':' + pad2(d.getUTCSeconds()) + '.' +
          ('00' + d.getUTCMilliseconds()).slice(-3)
        : e.time;
      cell(tr, clock, 'j-time', e.time + (e.client ? '  from ' + e.client : '') + '  ' +
           e.duration + ' ms');
      cell(tr, e.origin, 'j-origin');
      cell(tr, visible(e.command), 'j-cmd');
      var answer = e.answer === '' ? '(no answer)' : visible(e.answer) + (e.check === 'bad' ? '  (bad answer)' : '');
      var m = /^S=(\d{4})$/.exec(e.answer);
      if (m && e.check !== 'bad') answer += '  (' + processText(processOf(Number(m[1]))) + ' ' + units.unit + ')';
      cell(tr, answer, 'j-ans' + (e.answer === '' || e.check === 'bad' ? ' none' : ''));
      frag.appendChild(tr);
    }
    body.textContent = '';
    body.appendChild(frag);
    setText('journal-note', journal.rows.length
      ? 'newest first, the last ' + journal.rows.length + ' exchanges, times in UTC'
      : 'no entries yet');
  }

  // The set value on screen is the program's; it is the device's only when the device answered
  // the command that carried it.
  var sentCommand = null;  // the command this page sent last, until the journal tells its fate
  function showConfirm() {
    var sv = health && health.set_value;
    if (sv && typeof sv.command === 'string') {
      // The program's own word: confirmed only by the device's echo, and only while it is live.
      var tag2 = $('sq-confirm');
      var live = state === 'live';
      setText(tag2, sv.confirmed && live ? 'confirmed by the device'
        : !sv.confirmed ? 'not confirmed' : 'device not answering');
      setClass(tag2, 'sq-confirm ' + (sv.confirmed && live ? 'ok' : 'err'));
      if (sentCommand && sv.command === sentCommand && sv.confirmed) {
        say('confirmed: the device answered ' + sentCommand, 'ok');
        sentCommand = null;
      }
    }
    var q = null;
    for (var i = journal.rows.length - 1; i >= 0; i--) {
      if (/^Q=/.test(journal.rows[i].command)) { q = journal.rows[i]; break; }
    }
    var tag = $('sq-confirm');
    if (!q) {
      if (!sv) { setText(tag, ''); setClass(tag, 'sq-confirm'); }
      return;
    }
    var ok = q.check !== undefined ? q.check === 'ok' : q.answer !== '';
    if (!sv) {
      setText(tag, ok ? 'confirmed by the device' : 'not confirmed');
      setClass(tag, 'sq-confirm ' + (ok ? 'ok' : 'err'));
    }
    if (sentCommand && q.command === sentCommand && q.origin === 'WEB') {
      say(ok ? 'confirmed: the device answered ' + visible(q.answer)
             : 'not confirmed: the device did not answer ' + sentCommand, ok ? 'ok' : 'err');
      sentCommand = null;
    }
  }

  // --- the mode key frame -------------------------------------------------------------------

  // The key frame shows the lit key itself; if it failed to load (the program was away when a
  // key was clicked) hide it, so no browser error page covers the keys, and load it again once
  // readings flow.
  function keysLoaded() {
    var ok = false;
    try {
      var doc = mkfFrame.contentDocument;
      ok = !!(doc && doc.querySelector('table'));
    } catch (e) {
      ok = false;
    }
    mkfFrame.classList.toggle('down', !ok);
    if (!ok) return;
    // The lit indicator tells the mode at once, a cycle before the status frame does.
    var leds = mkfFrame.contentDocument.querySelectorAll('img[width="7"]');
    for (var i = 0; i < leds.length; i++) {
      if (/modled/.test(leds[i].getAttribute('src'))) {
        setText('mode-now', String(i + 1));
        lightKey(String(i + 1));
      }
    }
  }

  function reviveKeys() {
    if (mkfFrame.classList.contains('down')) mkfFrame.src = MKF_URL;
  }

  // A click on a mode's label does what its key does: the key frame asks for the mode.
  $('key-labels').addEventListener('click', function (ev) {
    var b = ev.target.closest('button[data-key]');
    if (!b) return;
    mkfFrame.src = MKF_URL + '&set=mod&va=' + b.getAttribute('data-key');
  });

  // The key frame is shown but inert (its page is the program's fixed one): a click on a key face
  // does what its key does.
  $('keys').addEventListener('click', function (ev) {
    var f = ev.target.closest('.key-face[data-key]');
    if (f) mkfFrame.src = MKF_URL + '&set=mod&va=' + f.getAttribute('data-key');
  });

  // --- sending a set value ------------------------------------------------------------------

  var form = $('send-form');
  var input = $('send-value');
  var note = $('send-note');
  var NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)$/;

  function say(text, kind) {
    note.textContent = text;
    note.className = 'send-note' + (kind ? ' ' + kind : '');
    if (kind === 'err') input.setAttribute('aria-invalid', 'true');
    else input.removeAttribute('aria-invalid');
  }

  // What a typed value will do, or why it is not sent.
  var sendRaw = $('send-raw');
  // `asRaw`: t is raw units whatever the form says (a resend of the device's own digits).
  function judge(t, asRaw) {
    var inRaw = asRaw || sendRaw.checked;
    if (t === '' || !NUMBER.test(t)) {
      return { kind: 'err', text: 'enter a number, e.g. ' + (inRaw ? '2048' : processText(processOf(2048))) };
    }
    var typed = t;
    if (!inRaw) {
      // A process value: the raw value it stands for, rounded by the same rule as the device's
      // four digits.
      var raw = rawOf(textToNumber(t));
      if (!isFinite(raw)) return { kind: 'err', text: 'enter a number' };
      t = String(Math.round(raw * 1e6) / 1e6);
    }
    var r = deviceValue(t);
    if (r === null) {
      if (inRaw) {
        return { kind: 'err', text: 'refused: the device takes 0 to ' + DEVICE_MAX + ' (full scale ' +
                 FULL_SCALE + ')' };
      }
      // In the unit the operator typed in: the device's range 0 ... DEVICE_MAX as process values.
      var a = processOf(0), b = processOf(DEVICE_MAX);
      return { kind: 'err', text: 'refused: the device takes ' + processText(Math.min(a, b)) + ' to ' +
               processText(Math.max(a, b)) + ' ' + units.unit + ' (full scale ' +
               processText(processOf(FULL_SCALE)) + ' ' + units.unit + ')' };
    }
    var what = 'Q=' + digits4(r) + '  (' + processText(processOf(r)) + ' ' + units.unit + ')';
    if (!inRaw) what += ' for ' + typed + ' ' + units.unit;
    if (r > FULL_SCALE) {
      return { kind: 'warn', value: r, va: inRaw ? typed : String(r), text: 'above full scale (' + FULL_SCALE + '): device receives ' + what };
    }
    return { kind: '', value: r, va: inRaw ? typed : String(r), text: 'device receives ' + what };
  }

  sendRaw.addEventListener('change', function () {
    setText('send-label', sendRaw.checked ? 'New set value, raw (0\u20134095 is full scale, the device takes 0\u20139999)'
                                                  : 'New set value in ' + units.unit);
    input.dispatchEvent(new Event('input'));
  });

  input.addEventListener('input', function () {
    var t = input.value.trim();
    if (t === '') { say('\u00a0'); return; }
    var j = judge(t);
    say(j.text, j.kind);
  });

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var t = input.value.trim();
    var j = judge(t);
    if (j.kind === 'err') {
      say(j.text, 'err');
      return;
    }
    sendValue(t, j);
  });

  function sendValue(t, j) {
    // One question for everything that speaks against sending.
    var against = [];
    if (health && health.state !== 'answering') against.push('the device is not answering');
    if (j.value > FULL_SCALE) against.push(j.text.replace(/: device receives.*/, '') + ' for Q=' + digits4(j.value));
    if (against.length && !window.confirm(against.join(' and ') + ': send anyway?')) {
      say('not sent', '');
      return;
    }
    var button = $('send-button');
    button.disabled = true;
    // The regulator page answers the request, so the command reached the program; a fetch (not a
    // frame) so that no reload can ever repeat the command. Whether the device took it, the
    // journal tells.
    var command = 'Q=' + digits4(j.value);
    var url = REG_URL + '&set=sq&va=' + encodeURIComponent(j.va);
    // Four requests are served at once; a fifth waits up to 0.3 s for a slot, else is closed
    // unanswered (no byte): such a refusal is tried again. (Should the program have taken it after all, the device gets the
    // same set value twice, which changes nothing.)
    var tries = 0;
    var send = function () {
      tries++;
      return fetch(url, { cache: 'no-store' }).catch(function (e) {
        if (tries >= 3) throw e;
        return new Promise(function (r) { setTimeout(r, 300); }).then(send);
      });
    };
    send().then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      sentCommand = command;
      say('sent ' + command + ', not confirmed yet', j.kind === 'warn' ? 'warn' : '');
      regFrame.src = REG_URL;
      journalNow();
    }).catch(function () {
      say('not sent: no answer from the program', 'err');
    }).then(function () {
      button.disabled = false;
    });
  }

  $('resend-button').addEventListener('click', function () {
    var sv = health && health.set_value;
    if (!sv) return;
    var t = setDigits(sv.command);
    sendValue(t, judge(t, true));
  });

  // The regulator frame, like the key frame, may meet a refused request: load it again.
  var regRetry = 0;
  regFrame.addEventListener('load', function () {
    var ok = false;
    try {
      ok = !!(regFrame.contentDocument && regFrame.contentDocument.querySelector('.reg'));
    } catch (e) {
      ok = false;
    }
    if (ok) { regRetry = 0; return; }
    if (regRetry++ < 20) setTimeout(function () { regFrame.src = REG_URL; }, 1000);
  });

  // --- start ----------------------------------------------------------------------------------

  $('journal-download').href = JOURNAL_URL;
  $('theme-toggle').setAttribute('aria-pressed', String(
    document.documentElement.getAttribute('data-theme') === 'light' ||
    (!document.documentElement.getAttribute('data-theme') && window.matchMedia &&
     matchMedia('(prefers-color-scheme: light)').matches)));
  panel.themeChanged = drawTrend;
  $('trend-spans').addEventListener('click', function (ev) {
    var b = ev.target.closest && ev.target.closest('button[data-span]');
    if (b) selectSpan(Number(b.getAttribute('data-span')), true);
  });
  var storedSpan = null;
  try { storedSpan = Number(localStorage.getItem(SPAN_KEY)); } catch (e) { /* storage refused */ }
  selectSpan(SPANS[storedSpan] ? storedSpan : 600, false);
  mkfFrame.addEventListener('load', keysLoaded);
  $('reg-link').href = REG_URL;
  // The status frame first, as it carries the figures; the key and regulator frames when the
  // browser has time (a click on a key before that loads its page in the key frame anyway).
  var later = window.requestIdleCallback
    ? function (fn) { requestIdleCallback(fn, { timeout: 1000 }); }
    : function (fn) { setTimeout(fn, 50); };
  mkfFrame.src = MKF_URL;
  regFrame.src = REG_URL;
  datFrame.src = DAT_URL;
  setTimeout(function () {
    document.body.appendChild(datFrame);
    later(function () {
      $('keys').appendChild(mkfFrame);
      later(function () { $('regulator').appendChild(regFrame); });
    });
  }, 0);
  lastRetry = Date.now();
  showScale();
  loadAlarms();
  show();
  watch();
  loadTrend().then(round);
  setInterval(function () { watch(); roundIfDue(); }, 250);
  setInterval(drawTrend, 1000);
  window.addEventListener('resize', drawTrend);
})();
