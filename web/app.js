// The web remote: the token, the connection's state, who drives, the attitude, and the wiring
// of the driving controls, positions and programs.

import { Connection } from './connection.js';
import { Drive, saveSettings } from './drive.js';
import { Presets } from './presets.js';
import { Programs } from './programs.js';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'vizizaru.token';

// The token comes in the address's fragment (never sent to a server); it is kept for this tab
// only and taken out of the address bar, so that it is neither bookmarked nor shown.
function tokenFromAddress() {
  const params = new URLSearchParams(location.hash.slice(1));
  if (params.has('t')) {
    const given = params.get('t');
    if (given) sessionStorage.setItem(TOKEN_KEY, given);
    params.delete('t');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + location.search + (rest ? `#${rest}` : ''));
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

const state = {
  client: null,
  role: null,
  pilot: null,
  link: null,
  programs: false,
};

let conn = null;
let messageTimer = null;

// What the controls talk to: the connection of the moment (a refused token makes a new one).
const api = {
  get ready() { return Boolean(conn && conn.ready); },
  send: (m) => Boolean(conn && conn.send(m)),
  request: (m, onOutput) => (conn ? conn.request(m, onOutput) : Promise.reject(new Error('not connected'))),
  line: (text, onOutput) => (conn ? conn.line(text, onOutput) : Promise.reject(new Error('not connected'))),
};
let presets = null;
let programs = null;

function message(text, { keep = false } = {}) {
  const box = $('message');
  box.textContent = text;
  box.hidden = !text;
  clearTimeout(messageTimer);
  if (text && !keep) messageTimer = setTimeout(() => { box.hidden = true; }, 8000);
}

function showLogin(error) {
  $('remote').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = error || '';
  $('login-error').hidden = !error;
  $('connection').textContent = error ? 'server: not connected' : 'server: no token';
  $('token').focus();
}

function fmtAngle(value) {
  return typeof value === 'number' ? `${value.toFixed(1)}°` : '–';
}

// --- seeing

function drawTicks() {
  const ticks = $('ticks');
  const ns = 'http://www.w3.org/2000/svg';
  for (let a = 0; a < 360; a += 15) {
    const line = document.createElementNS(ns, 'line');
    const long = a % 90 === 0;
    line.setAttribute('y1', '-100');
    line.setAttribute('y2', long ? '-88' : '-94');
    line.setAttribute('transform', `rotate(${a})`);
    ticks.append(line);
  }
}

function showAttitude(m) {
  $('pan').textContent = fmtAngle(m.pan);
  $('tilt').textContent = fmtAngle(m.tilt);
  $('roll-value').textContent = fmtAngle(m.roll);
  $('needle').setAttribute('transform', `rotate(${m.pan || 0})`);
  // Tilt moves the horizon (a degree of tilt is a unit of the 62-unit ball, up to ±90).
  const shift = Math.max(-90, Math.min(90, m.tilt || 0)) * 0.68;
  $('horizon').setAttribute('transform', `rotate(${-(m.roll || 0)}) translate(0 ${shift})`);
  $('dial-title').textContent =
    `Attitude: pan ${fmtAngle(m.pan)}, tilt ${fmtAngle(m.tilt)}, roll ${fmtAngle(m.roll)}`;
}

function showLink(link, device) {
  state.link = link;
  const name = device && device.name ? ` (${device.name})` : '';
  const words = { connected: `gimbal: connected${name}`, searching: 'gimbal: looking for it', lost: 'gimbal: lost, looking again' };
  const badge = $('link');
  badge.textContent = words[link] || `gimbal: ${link}`;
  badge.dataset.state = link;
}

function showPilot() {
  const mine = state.pilot !== null && state.pilot === state.client;
  let text = 'Nobody has control.';
  if (mine) text = 'You have control.';
  else if (state.pilot !== null) text = `Client ${state.pilot} has control.`;
  if (state.role === 'viewer') text += ' You are a viewer: you may stop the gimbal, not drive it.';
  $('pilot').textContent = text;
  $('take').hidden = state.role === 'viewer' || mine;
  $('release').hidden = !mine;
  document.body.dataset.role = state.role || '';
  document.body.dataset.pilot = mine ? 'me' : state.pilot === null ? 'none' : 'other';
}

function showRunning(m) {
  const who = m.client === null || m.client === undefined ? 'the server' : m.client === state.client ? 'you' : `client ${m.client}`;
  $('running').textContent = m.command ? `Running: ${m.command} (${who}).` : '';
}

// --- may this page move the gimbal now? When nobody has control it takes it.

function mayDrive(tell) {
  const say = (text) => {
    if (tell) message(text);
    return false;
  };
  if (!conn || !conn.ready) return say('Not connected to the server.');
  if (state.link !== 'connected') return say('No gimbal is connected.');
  if (state.role === 'viewer') return say('You are a viewer: you may stop the gimbal, not drive it.');
  if (state.pilot === state.client) return true;
  if (state.pilot === null) {
    conn.send({ op: 'take' });
    return true;
  }
  return say(`Client ${state.pilot} has control: press "Take control" to drive.`);
}

let drive = null;

// STOP works for anyone, and without the WebSocket too (over HTTP).
function stopEverything() {
  if (drive) drive.halt();
  if (conn && conn.send({ op: 'stop' })) return;
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (!token) return;
  fetch('/api/stop', { method: 'POST', headers: { Authorization: `Bearer ${token}` } })
    .then((r) => message(r.ok ? 'Stopped (over HTTP).' : `The stop was refused (${r.status}).`))
    .catch(() => message('The server cannot be reached: the stop did not go out.'));
}

function bindSettings() {
  const s = drive.settings;
  const pairs = [['max-speed', 'maxSpeed'], ['expo', 'expo'], ['dead-zone', 'deadZone']];
  for (const [id, key] of pairs) {
    const input = $(id);
    const out = $(`${id}-value`);
    input.value = String(s[key]);
    out.textContent = input.value;
    input.addEventListener('input', () => {
      s[key] = Number(input.value);
      out.textContent = input.value;
      saveSettings(s);
    });
  }
  for (const axis of ['pan', 'tilt', 'roll']) {
    const box = $(`invert-${axis}`);
    box.checked = Boolean(s.invert[axis]);
    box.addEventListener('change', () => {
      s.invert[axis] = box.checked;
      saveSettings(s);
    });
  }
}

// The screen stays on while the page is shown (secure contexts only).
let wakeLock = null;
async function keepAwake() {
  if (!window.isSecureContext || !('wakeLock' in navigator) || document.hidden || wakeLock) return;
  try {
    wakeLock = await navigator.wakeLock.request('screen');
    wakeLock.addEventListener('release', () => { wakeLock = null; });
  } catch (e) {
    wakeLock = null;
  }
}

function start(token) {
  $('login').hidden = true;
  $('remote').hidden = false;
  conn = new Connection(token);
  if (!drive) {
    presets = new Presets(api, { message, mayDrive });
    programs = new Programs(api, { message, mayDrive, state });
    drive = new Drive(api, { mayDrive, stop: stopEverything });
    drive.attachStick($('stick'), $('knob'));
    drive.attachRoll($('roll'));
    drive.attachKeys();
    bindSettings();
    if (window.isSecureContext && typeof navigator.getGamepads === 'function') {
      drive.attachGamepad((id) => {
        $('gamepad').textContent = id ? `Gamepad: ${id} (left stick pans and tilts, right stick rolls, button 2 stops).` : 'No gamepad.';
      });
    } else {
      $('gamepad').textContent = 'No gamepad here (not a secure context).';
    }
  }

  conn.addEventListener('state', (e) => {
    const { state: s, ms } = e.detail;
    const badge = $('connection');
    badge.dataset.state = s;
    if (s === 'connected') badge.textContent = 'server: connected';
    else if (s === 'reconnecting') badge.textContent = `server: reconnecting in ${(ms / 1000).toFixed(1)} s…`;
    else if (s === 'connecting') badge.textContent = 'server: connecting…';
    else if (s === 'refused') badge.textContent = 'server: not connected';
    if (s !== 'connected') {
      drive.forget();
      $('latency').textContent = '– ms';
    }
  });
  conn.addEventListener('refused', (e) => {
    sessionStorage.removeItem(TOKEN_KEY);
    conn.close();
    showLogin(`The server refused the token: ${e.detail}.`);
  });
  conn.addEventListener('latency', (e) => {
    const ms = e.detail;
    $('latency').textContent = `${ms < 10 ? ms.toFixed(1) : Math.round(ms)} ms`;
  });
  conn.addEventListener('hello', (e) => {
    const m = e.detail;
    state.client = m.client;
    state.role = m.role;
    state.pilot = m.pilot;
    state.programs = Boolean(m.programs);
    showLink(m.link, m.device);
    showPilot();
    showRunning(m.running || { command: null });
    programs.running(m.running || { command: null });
    if (typeof m.max_speed === 'number') $('max-speed').max = String(Math.max(5, m.max_speed));
    presets.refresh();
    programs.hello(m);
    keepAwake();
  });
  conn.addEventListener('attitude', (e) => showAttitude(e.detail));
  conn.addEventListener('link', (e) => {
    showLink(e.detail.state, e.detail.device);
    if (e.detail.state !== 'connected') drive.forget();
  });
  conn.addEventListener('lease', (e) => {
    state.pilot = e.detail.pilot;
    if (state.pilot !== state.client) drive.forget();
    showPilot();
  });
  conn.addEventListener('running', (e) => {
    showRunning(e.detail);
    programs.running(e.detail);
  });
  conn.addEventListener('progress', (e) => programs.progress(e.detail));
  conn.addEventListener('stale', (e) => {
    if (e.detail.client === state.client) drive.halt();
    const badge = $('stale');
    badge.hidden = false;
    clearTimeout(badge.timer);
    badge.timer = setTimeout(() => { badge.hidden = true; }, 5000);
  });
  conn.addEventListener('stopped', (e) => {
    drive.halt();
    const by = e.detail.by;
    const who = by === 'http' ? 'over HTTP' : by === state.client ? 'by you' : `by client ${by}`;
    message(`Stopped ${who}.`);
  });
  conn.addEventListener('clamped', (e) => message(`Clamped: ${e.detail.note}`));
  conn.addEventListener('presets', () => presets.refresh());
  conn.addEventListener('recording', (e) => programs.showRecording(e.detail.keyframes));
  conn.addEventListener('server-error', (e) => {
    // Rates this page sent before it heard of a stop are refused until it lets go, which it
    // does on hearing the stop: the stop's own message already says what happened.
    if (e.detail.startsWith('the gimbal was stopped')) return;
    message(e.detail);
  });
  conn.open();
}

function main() {
  drawTicks();
  $('insecure').hidden = window.isSecureContext;
  $('stop').addEventListener('click', stopEverything);
  $('take').addEventListener('click', () => conn && conn.send({ op: 'take' }));
  $('release').addEventListener('click', () => conn && conn.send({ op: 'release' }));
  const letGo = () => drive && drive.letGo();
  window.addEventListener('blur', letGo);
  window.addEventListener('pagehide', letGo);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden || document.visibilityState === 'hidden') letGo();
    else keepAwake();
  });
  $('login').addEventListener('submit', (e) => {
    e.preventDefault();
    const token = $('token').value.trim();
    if (!token) return;
    sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    start(token);
  });
  // An address with a token pasted into this tab changes only its fragment: no new page.
  window.addEventListener('hashchange', () => {
    if (!new URLSearchParams(location.hash.slice(1)).has('t')) return;
    const given = tokenFromAddress();
    if (given && (!conn || conn.closedForGood)) start(given);
  });
  const token = tokenFromAddress();
  if (token) start(token);
  else showLogin();
}

main();
