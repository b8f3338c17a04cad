// Programs of the server's folder: their check, their picture, playing one with its progress,
// and the shared recording of a new one (keyframes from the gimbal's attitude).

import { quote } from './connection.js';

const $ = (id) => document.getElementById(id);

function fmtSeconds(s) {
  return typeof s === 'number' ? `${Math.round(s * 10) / 10} s` : '–';
}

function deg(v) {
  return typeof v === 'number' ? v.toFixed(1) : '–';
}

export class Programs {
  constructor(api, { message, mayDrive, state }) {
    this.api = api;
    this.message = message;
    this.mayDrive = mayDrive;
    this.state = state;
    this.pictureUrl = null;
    this.progressAt = null;
    this.progressTimer = null;
    $('program-stop').addEventListener('click', () => this.api.send({ op: 'stop' }));
    $('record-add').addEventListener('click', () => this.record({
      do: 'add',
      seconds: this.number('record-seconds', 2),
      hold: this.number('record-hold', 0),
    }));
    $('record-undo').addEventListener('click', () => this.record({ do: 'undo' }));
    $('record-clear').addEventListener('click', () => this.record({ do: 'clear' }));
    $('record-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.save();
    });
  }

  number(id, fallback) {
    const v = Number($(id).value);
    return Number.isFinite(v) && v >= 0 ? v : fallback;
  }

  hello(m) {
    const on = Boolean(m.programs);
    $('programs-off').hidden = on;
    $('programs-on').hidden = !on;
    const viewer = m.role === 'viewer';
    for (const id of ['record-add', 'record-undo', 'record-clear']) $(id).disabled = viewer;
    $('record-form').querySelector('button').disabled = viewer;
    if (Array.isArray(m.recording)) this.showRecording(m.recording);
    if (on) this.refresh();
  }

  async refresh() {
    let answer;
    try {
      answer = await this.api.request({ op: 'programs' });
    } catch (e) {
      this.message(`The programs cannot be listed: ${e.message}`);
      return;
    }
    const ul = $('program-list');
    ul.replaceChildren();
    for (const p of answer.programs || []) {
      const li = document.createElement('li');
      li.dataset.name = p.name;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = p.name;
      const check = document.createElement('span');
      check.className = p.error ? 'angles error' : 'angles';
      check.textContent = p.error
        ? `does not pass its check: ${p.error}`
        : `${p.keyframes} keyframes, ${fmtSeconds(p.duration)}`;
      const picture = document.createElement('button');
      picture.type = 'button';
      picture.textContent = 'Picture';
      picture.setAttribute('aria-label', `Show the picture of ${p.name}`);
      picture.disabled = Boolean(p.error);
      picture.addEventListener('click', () => this.picture(p.name));
      const play = document.createElement('button');
      play.type = 'button';
      play.textContent = 'Play';
      play.setAttribute('aria-label', `Play ${p.name}`);
      play.disabled = Boolean(p.error) || this.state.role === 'viewer';
      play.addEventListener('click', () => this.play(p.name));
      li.append(name, check, picture, play);
      ul.append(li);
    }
    if (!ul.children.length) {
      const li = document.createElement('li');
      li.textContent = 'The programs folder is empty.';
      ul.append(li);
    }
  }

  // The picture is the server's SVG, shown as an image from a Blob: never parsed into the page.
  async picture(name) {
    let answer;
    try {
      answer = await this.api.request({ op: 'picture', name });
    } catch (e) {
      this.message(`No picture of ${name}: ${e.message}`);
      return;
    }
    if (this.pictureUrl) URL.revokeObjectURL(this.pictureUrl);
    this.pictureUrl = URL.createObjectURL(new Blob([answer.picture], { type: 'image/svg+xml' }));
    const img = $('picture');
    img.src = this.pictureUrl;
    img.alt = `The path of ${name}: pan and tilt over time`;
    $('picture-caption').textContent = name;
    $('picture-box').hidden = false;
  }

  async play(name) {
    if (!this.mayDrive(true)) return;
    $('program-progress').textContent = `Starting ${name}…`;
    try {
      const outputs = await this.api.line(`play ${quote(name)}`);
      const end = outputs.filter((o) => o && o.event === 'end').pop();
      this.finish(`${name}: ${end && end.status ? end.status : 'finished'}.`);
    } catch (e) {
      this.finish(`${name} ended: ${e.message}`);
    }
  }

  progress(m) {
    this.progressAt = { ...m, since: performance.now() };
    this.showProgress();
    if (!this.progressTimer) this.progressTimer = setInterval(() => this.showProgress(), 250);
  }

  showProgress() {
    const p = this.progressAt;
    if (!p) return;
    let text = `Keyframe ${p.keyframe} of ${p.of}`;
    if (typeof p.left === 'number') {
      const left = Math.max(0, p.left - (performance.now() - p.since) / 1000);
      text += `, ${left.toFixed(1)} s left`;
    }
    $('program-progress').textContent = text;
  }

  running(m) {
    $('program-stop').hidden = m.command !== 'play';
    if (m.command !== 'play') this.finish(null);
  }

  finish(text) {
    clearInterval(this.progressTimer);
    this.progressTimer = null;
    this.progressAt = null;
    if (text !== null) $('program-progress').textContent = text;
  }

  async record(op) {
    try {
      const answer = await this.api.request({ op: 'record', ...op });
      if (Array.isArray(answer.recording)) this.showRecording(answer.recording);
    } catch (e) {
      this.message(`Recording: ${e.message}`);
    }
  }

  showRecording(keyframes) {
    const ol = $('record-list');
    ol.replaceChildren();
    for (const k of keyframes) {
      const li = document.createElement('li');
      li.textContent = `pan ${deg(k.pan)} tilt ${deg(k.tilt)} roll ${deg(k.roll)}, in ${fmtSeconds(k.seconds)}, held ${fmtSeconds(k.hold)}`;
      ol.append(li);
    }
    $('record-undo').disabled = keyframes.length === 0 || this.state.role === 'viewer';
  }

  async save() {
    const name = $('record-name').value.trim();
    if (!name) return;
    const overwrite = $('record-overwrite').checked;
    try {
      const answer = await this.api.request({ op: 'record', do: 'save', name, overwrite });
      this.message(`Saved ${answer.saved}: ${answer.keyframes} keyframes, ${fmtSeconds(answer.duration)}.`);
      $('record-overwrite').checked = false;
      this.refresh();
    } catch (e) {
      this.message(`Not saved: ${e.message}`);
    }
  }
}
