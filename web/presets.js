// Saved positions: listed, saved from the gimbal's attitude, reached over a chosen time,
// deleted, through the server's `preset` lines. Every client refetches the list when one
// changes (the `presets` event).

import { quote } from './connection.js';

const $ = (id) => document.getElementById(id);

function deg(v) {
  return typeof v === 'number' ? v.toFixed(1) : '–';
}

function button(text, label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

export class Presets {
  constructor(api, { message, mayDrive }) {
    this.api = api;
    this.message = message;
    this.mayDrive = mayDrive;
    this.list = [];
    $('preset-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.save();
    });
  }

  async refresh() {
    try {
      const outputs = await this.api.line('preset list');
      const found = outputs.find((o) => o && Array.isArray(o.presets));
      this.render(found ? found.presets : []);
    } catch (e) {
      this.render([]);
      $('preset-empty').textContent = `Positions are not available: ${e.message}`;
    }
  }

  render(list) {
    this.list = list;
    const ul = $('preset-list');
    ul.replaceChildren();
    for (const p of list) {
      const li = document.createElement('li');
      const title = p.name ? `${p.number} · ${p.name}` : `${p.number}`;
      const label = p.name ? `position ${p.number} (${p.name})` : `position ${p.number}`;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = title;
      const angles = document.createElement('span');
      angles.className = 'angles';
      angles.textContent = `pan ${deg(p.pan)} tilt ${deg(p.tilt)} roll ${deg(p.roll)}`;
      li.dataset.number = p.number;
      li.append(name, angles,
        button('Go', `Go to ${label}`, () => this.goto(p.number)),
        button('Delete', `Delete ${label}`, () => this.remove(p.number)));
      ul.append(li);
    }
    $('preset-empty').textContent = 'No saved positions.';
    $('preset-empty').hidden = list.length > 0;
    // The number offered for the next save: the first free one.
    const used = new Set(list.map((p) => p.number));
    const input = $('preset-number');
    if (used.has(Number(input.value))) {
      let n = 0;
      while (used.has(n) && n < 254) n += 1;
      input.value = String(n);
    }
  }

  async save() {
    const number = Number($('preset-number').value);
    if (!Number.isInteger(number) || number < 0 || number > 254) {
      this.message('A position is numbered 0 to 254.');
      return;
    }
    // One line, and a word the command cannot take for an option.
    const name = $('preset-name').value.replace(/[\u0000-\u001f\u007f]/g, ' ').trim()
      .replace(/^-+/, '');
    const line = `preset set ${number}${name ? ` ${quote(name)}` : ''}`;
    try {
      await this.api.line(line);
      $('preset-name').value = '';
      this.message(`Position ${number} saved.`);
      this.refresh();
    } catch (e) {
      this.message(`The position was not saved: ${e.message}`);
    }
  }

  async goto(number) {
    if (!this.mayDrive(true)) return;
    let seconds = Number($('preset-seconds').value);
    if (!(seconds > 0)) seconds = 2;
    try {
      await this.api.line(`preset goto ${number} --seconds ${seconds}`);
    } catch (e) {
      this.message(`Going to position ${number} failed: ${e.message}`);
    }
  }

  async remove(number) {
    try {
      await this.api.line(`preset delete ${number}`);
      this.message(`Position ${number} deleted.`);
      this.refresh();
    } catch (e) {
      this.message(`Position ${number} was not deleted: ${e.message}`);
    }
  }
}
