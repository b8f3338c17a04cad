// The page's one WebSocket to the server: authenticates with the token, tells its listeners
// every event, answers requests by id, and opens again by itself after a drop or a restart of
// the server, waiting longer each time (a little random, so that many pages do not come back
// at the same instant).

const FIRST_WAIT_MS = 250;
const LONGEST_WAIT_MS = 4000;
const PING_EVERY_MS = 2000;
const ATTITUDE_HZ = 20;

export class Connection extends EventTarget {
  constructor(token) {
    super();
    this.token = token;
    this.socket = null;
    this.nextId = 1;
    this.pending = new Map();
    this.wait = FIRST_WAIT_MS;
    this.retryTimer = null;
    this.pingTimer = null;
    this.authenticated = false;
    this.refused = false;
    this.closedForGood = false;
  }

  open() {
    clearTimeout(this.retryTimer);
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    let socket;
    try {
      socket = new WebSocket(`${scheme}://${location.host}/api/ws`);
    } catch (e) {
      this.retry();
      return;
    }
    this.socket = socket;
    this.authenticated = false;
    this.state('connecting');
    socket.onopen = () => {
      socket.send(JSON.stringify({ auth: this.token }));
      socket.send(JSON.stringify({ op: 'subscribe', attitude: ATTITUDE_HZ }));
    };
    socket.onmessage = (e) => this.receive(e.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.authenticated = false;
      clearInterval(this.pingTimer);
      for (const [, p] of this.pending) p.reject(new Error('the connection to the server was lost'));
      this.pending.clear();
      if (this.refused) {
        this.closedForGood = true;
        this.state('refused');
        return;
      }
      this.retry();
    };
  }

  retry() {
    if (this.closedForGood) return;
    const ms = Math.round(this.wait * (0.75 + Math.random() * 0.5));
    this.wait = Math.min(this.wait * 2, LONGEST_WAIT_MS);
    this.state('reconnecting', ms);
    this.retryTimer = setTimeout(() => this.open(), ms);
  }

  close() {
    this.closedForGood = true;
    clearTimeout(this.retryTimer);
    clearInterval(this.pingTimer);
    if (this.socket) this.socket.close();
  }

  state(name, ms = 0) {
    this.dispatchEvent(new CustomEvent('state', { detail: { state: name, ms } }));
  }

  receive(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!this.authenticated) {
      if (m.event === 'hello') {
        this.authenticated = true;
        this.wait = FIRST_WAIT_MS;
        this.state('connected');
        this.ping();
        clearInterval(this.pingTimer);
        this.pingTimer = setInterval(() => this.ping(), PING_EVERY_MS);
      } else if (m.error) {
        // The only answer before hello is a refusal of the token: asking again is no use.
        this.refused = true;
        this.dispatchEvent(new CustomEvent('refused', { detail: m.error }));
        return;
      }
    }
    if ('pong' in m) {
      if (typeof m.pong === 'number') {
        this.dispatchEvent(new CustomEvent('latency', { detail: performance.now() - m.pong }));
      }
      return;
    }
    if (m.id !== undefined && m.id !== null && this.pending.has(m.id) && !m.event) {
      this.settle(m);
      return;
    }
    if (m.event) {
      this.dispatchEvent(new CustomEvent(m.event, { detail: m }));
      this.dispatchEvent(new CustomEvent('any', { detail: m }));
    } else if (m.error) {
      this.dispatchEvent(new CustomEvent('server-error', { detail: m.error }));
    }
  }

  // A line's outputs come one by one until its done; an op's answer is one message.
  settle(m) {
    const p = this.pending.get(m.id);
    if ('output' in m) {
      p.outputs.push(m.output);
      if (p.onOutput) p.onOutput(m.output);
      return;
    }
    this.pending.delete(m.id);
    if (m.error !== undefined && m.done === undefined) {
      p.reject(new Error(m.error));
    } else if (m.done !== undefined) {
      if (m.ok === false) p.reject(new Error(m.error || `${m.done} failed`));
      else p.resolve(p.outputs);
    } else {
      p.resolve(m);
    }
  }

  get ready() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN && this.authenticated;
  }

  send(message) {
    if (!this.ready) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  request(message, onOutput = null) {
    if (!this.ready) return Promise.reject(new Error('not connected to the server'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, outputs: [], onOutput });
      this.socket.send(JSON.stringify({ ...message, id }));
    });
  }

  // A command line as the shell reads it; resolves with its outputs when it is done.
  line(text, onOutput = null) {
    return this.request({ line: text }, onOutput);
  }

  ping() {
    this.send({ op: 'ping', t: performance.now() });
  }
}

// A word of a command line, quoted the way the server splits lines.
export function quote(word) {
  if (/^[A-Za-z0-9_.,:=+/@%-]+$/.test(word)) return word;
  return `'${word.replaceAll("'", "'\\''")}'`;
}
