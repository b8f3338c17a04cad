// Driving: the joystick, the roll slider, the arrow keys and a gamepad each give a deflection
// from -1 to 1 per axis; the curve (dead zone, expo, top speed, invert) turns their sum into
// rates in degrees per second. Rates go to the server at once on every change and again every
// 50 ms while anything is deflected (the server's dead man stops the axes when they are not
// refreshed); letting go, losing the pointer, the window or the page sends zero at once.

const REFRESH_MS = 50;
const SETTINGS_KEY = 'vizizaru.drive';
const AXES = ['pan', 'tilt', 'roll'];

export const DEFAULTS = Object.freeze({
  maxSpeed: 45,
  expo: 0.4,
  deadZone: 0.08,
  invert: { pan: false, tilt: false, roll: false },
});

export function loadSettings() {
  try {
    const saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}');
    return {
      ...DEFAULTS,
      ...saved,
      invert: { ...DEFAULTS.invert, ...(saved.invert || {}) },
    };
  } catch (e) {
    return { ...DEFAULTS, invert: { ...DEFAULTS.invert } };
  }
}

export function saveSettings(settings) {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch (e) {
    // Private browsing may refuse storage: the settings last for this page only.
  }
}

// A deflection from -1 to 1 to a rate: nothing inside the dead zone, then the expo curve
// (a blend of linear and cubic) scaled to the top speed.
export function curve(deflection, settings) {
  const d = Math.max(-1, Math.min(1, deflection));
  const magnitude = Math.abs(d);
  if (magnitude <= settings.deadZone) return 0;
  const s = (magnitude - settings.deadZone) / (1 - settings.deadZone);
  const shaped = (1 - settings.expo) * s + settings.expo * s * s * s;
  const rate = Math.round(Math.sign(d) * shaped * settings.maxSpeed * 10) / 10;
  return rate === 0 ? 0 : rate;  // never -0
}

let seq = 0;  // counts up for the page's life, across reconnects

export class Drive {
  // conn: the Connection; mayDrive(): whether this page may move the gimbal now (it tells the
  // user why not); stop(): the stop of every control.
  constructor(conn, { mayDrive, stop }) {
    this.conn = conn;
    this.mayDrive = mayDrive;
    this.stopAll = stop;
    this.settings = loadSettings();
    this.sources = {
      stick: { pan: 0, tilt: 0, roll: 0 },
      keys: { pan: 0, tilt: 0, roll: 0 },
      pad: { pan: 0, tilt: 0, roll: 0 },
      slider: { pan: 0, tilt: 0, roll: 0 },
    };
    this.sent = { pan: 0, tilt: 0, roll: 0 };
    this.refusedGesture = false;
    this.suppressed = false;
    this.timer = null;
    this.held = new Set();
    this.padStopWasPressed = false;
  }

  rates() {
    const rates = {};
    for (const axis of AXES) {
      let sum = 0;
      for (const source of Object.values(this.sources)) sum += source[axis];
      const rate = curve(sum, this.settings);
      rates[axis] = this.settings.invert[axis] && rate !== 0 ? -rate : rate;
    }
    return rates;
  }

  moving() {
    return AXES.some((a) => this.sent[a] !== 0);
  }

  // A source changed: rates go out now when they differ from the last sent.
  set(source, values) {
    Object.assign(this.sources[source], values);
    this.update();
  }

  update() {
    const rates = this.rates();
    const zero = AXES.every((a) => rates[a] === 0);
    if (zero) {
      this.refusedGesture = false;
      this.suppressed = false;
      if (this.moving()) this.sendRates(rates);
      this.stopRefresh();
      return;
    }
    if (this.suppressed) return;
    if (!this.moving() && !this.mayDrive(!this.refusedGesture)) {
      this.refusedGesture = true;
      return;
    }
    if (AXES.some((a) => rates[a] !== this.sent[a])) this.sendRates(rates);
    if (!this.timer) this.timer = setInterval(() => this.refresh(), REFRESH_MS);
  }

  refresh() {
    const rates = this.rates();
    if (AXES.every((a) => rates[a] === 0)) {
      this.update();
      return;
    }
    if (this.moving()) this.sendRates(rates);
    else this.update();
  }

  sendRates(rates) {
    seq += 1;
    const sent = this.conn.send({ op: 'vel', pan: rates.pan, tilt: rates.tilt, roll: rates.roll, seq });
    this.sent = sent ? { ...rates } : { pan: 0, tilt: 0, roll: 0 };
    this.dispatch();
  }

  stopRefresh() {
    clearInterval(this.timer);
    this.timer = null;
  }

  // Everything let go at once (the page hidden, the window left, the pointer lost).
  letGo() {
    for (const source of Object.values(this.sources)) Object.assign(source, { pan: 0, tilt: 0, roll: 0 });
    this.held.clear();
    this.onLetGoStick?.();
    this.onLetGoSlider?.();
    this.update();
    if (this.moving()) this.sendRates({ pan: 0, tilt: 0, roll: 0 });
  }

  // The server or another client ended the stream: what was sent counts for nothing now, so
  // the next deflection starts a new one.
  forget() {
    this.sent = { pan: 0, tilt: 0, roll: 0 };
    this.stopRefresh();
    this.dispatch();
  }

  // A stop (this page's, another client's, the dead man's): the gesture under way moves nothing
  // more; the next one, after letting go, drives again.
  // Rates this page sent before it heard of the stop may have started the axes again: a zero
  // ends that at once rather than at the dead man.
  halt() {
    const wasMoving = this.moving();
    this.suppressed = true;
    this.forget();
    if (wasMoving) this.sendRates({ pan: 0, tilt: 0, roll: 0 });
  }

  dispatch() {
    this.onRates?.(this.sent);
  }

  // --- the joystick, on Pointer Events

  attachStick(stick, knob) {
    let pointer = null;
    // The knob's place is two custom properties the stylesheet turns into its offset.
    const place = (x, y) => {
      knob.style.setProperty('--x', x.toFixed(3));
      knob.style.setProperty('--y', y.toFixed(3));
    };
    const deflect = (e) => {
      const box = stick.getBoundingClientRect();
      const radius = Math.min(box.width, box.height) / 2;
      let x = (e.clientX - (box.left + box.width / 2)) / radius;
      let y = -(e.clientY - (box.top + box.height / 2)) / radius;
      const length = Math.hypot(x, y);
      if (length > 1) {
        x /= length;
        y /= length;
      }
      place(x, y);
      this.set('stick', { pan: x, tilt: y });
    };
    const end = (e) => {
      if (pointer === null || (e && e.pointerId !== pointer)) return;
      pointer = null;
      stick.classList.remove('held');
      place(0, 0);
      this.set('stick', { pan: 0, tilt: 0 });
    };
    stick.addEventListener('pointerdown', (e) => {
      if (pointer !== null) return;
      pointer = e.pointerId;
      stick.setPointerCapture(e.pointerId);
      stick.classList.add('held');
      e.preventDefault();
      deflect(e);
    });
    stick.addEventListener('pointermove', (e) => {
      if (e.pointerId === pointer) deflect(e);
    });
    stick.addEventListener('pointerup', end);
    stick.addEventListener('pointercancel', end);
    stick.addEventListener('lostpointercapture', end);
    this.onLetGoStick = () => {
      pointer = null;
      stick.classList.remove('held');
      place(0, 0);
    };
    place(0, 0);
  }

  // --- the roll slider: springs back to the middle when let go

  attachRoll(slider) {
    const apply = () => this.set('slider', { roll: Number(slider.value) });
    const back = () => {
      slider.value = '0';
      apply();
    };
    slider.addEventListener('input', apply);
    slider.addEventListener('pointerup', back);
    slider.addEventListener('pointercancel', back);
    slider.addEventListener('blur', back);
    // Held keys roll as a held finger does: let go, and it springs back.
    slider.addEventListener('keyup', (e) => {
      if (e.key.startsWith('Arrow') || e.key === 'PageUp' || e.key === 'PageDown') back();
    });
    this.onLetGoSlider = () => {
      slider.value = '0';
    };
  }

  // --- the keyboard: arrows drive while held; Space or Escape stops

  attachKeys() {
    const arrows = {
      ArrowLeft: ['pan', -1],
      ArrowRight: ['pan', 1],
      ArrowUp: ['tilt', 1],
      ArrowDown: ['tilt', -1],
    };
    const typing = (target) => {
      if (!(target instanceof Element)) return false;
      if (target.isContentEditable) return true;
      const tag = target.tagName;
      return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
    };
    const fromHeld = () => {
      const v = { pan: 0, tilt: 0 };
      for (const key of this.held) {
        const [axis, sign] = arrows[key];
        v[axis] += sign;
      }
      this.set('keys', v);
    };
    document.addEventListener('keydown', (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        this.stopAll();
        return;
      }
      if (typing(e.target)) return;
      const onButton = e.target instanceof Element && e.target.closest('button, summary, a');
      if (e.key === ' ' && !onButton) {
        e.preventDefault();
        this.stopAll();
        return;
      }
      if (arrows[e.key]) {
        e.preventDefault();
        if (!this.held.has(e.key)) {
          this.held.add(e.key);
          fromHeld();
        }
      }
    });
    document.addEventListener('keyup', (e) => {
      if (this.held.delete(e.key)) fromHeld();
    });
  }

  // --- a gamepad (secure contexts only): left stick pans and tilts, right stick's x rolls,
  // the second face button stops

  attachGamepad(show) {
    let name = null;
    setInterval(() => {
      if (document.hidden) return;
      let pads = [];
      try {
        pads = Array.from(navigator.getGamepads() || []);
      } catch (e) {
        pads = [];
      }
      const pad = pads.find((p) => p && p.connected);
      const id = pad ? pad.id : null;
      if (id !== name) {
        name = id;
        show(id);
      }
      if (!pad) {
        if (AXES.some((a) => this.sources.pad[a] !== 0)) this.set('pad', { pan: 0, tilt: 0, roll: 0 });
        return;
      }
      const axis = (i) => (typeof pad.axes[i] === 'number' ? pad.axes[i] : 0);
      const stop = pad.buttons && pad.buttons[1] && pad.buttons[1].pressed;
      if (stop && !this.padStopWasPressed) this.stopAll();
      this.padStopWasPressed = Boolean(stop);
      const next = { pan: axis(0), tilt: -axis(1), roll: axis(2) };
      if (AXES.some((a) => next[a] !== this.sources.pad[a])) this.set('pad', next);
      else if (this.timer === null) this.update();
    }, REFRESH_MS);
  }
}
