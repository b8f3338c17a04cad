// A PTZ controller that is not ours (npm visca-over-ip) driving the raw UDP port of
// `vizizaru serve`: one command at a time, each waited for until it completes or fails. Prints
// one JSON line per command: its name and the events it heard ("ack", "complete", "error"), and
// the errors the camera object reported outside any command.
//
// Usage: node npm_client.js PORT

'use strict';
const { ViscaCamera, ViscaCommand } = require('visca-over-ip');

const port = Number(process.argv[2]);
const camera = new ViscaCamera('127.0.0.1', port);
const loose = [];
camera.on('error', (e) => loose.push(String(e)));

// Bounds for a loaded machine: never reached when all is well.
const COMMAND_TIMEOUT = 30000;

function run(name, command) {
  return new Promise((resolve) => {
    const events = [];
    const looseBefore = loose.length;
    const finish = () => {
      clearTimeout(timer);
      clearInterval(poll);
      resolve({ name, events, loose: loose.slice(looseBefore) });
    };
    const timer = setTimeout(finish, COMMAND_TIMEOUT);
    command.on('ack', () => events.push('ack'));
    command.on('complete', () => { events.push('complete'); finish(); });
    command.on('error', (e) => { events.push('error: ' + e.message); finish(); });
    // An error for no socket of its own goes to the camera, not the command.
    const poll = setInterval(() => { if (loose.length > looseBefore) finish(); }, 20);
    camera.sendCommand(command);
  });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  // Its socket connects in the background: no command goes out before that.
  await new Promise((resolve) => camera.client.once('connect', resolve));
  const steps = [
    ['drive right', () => ViscaCommand.cameraPanTilt(0x10, 0x10, 0x02, 0x03)],
    ['drive stop', () => ViscaCommand.cameraPanTilt(0, 0, 0x03, 0x03)],
    ['absolute -30 10', () => ViscaCommand.cameraPanTiltDirect(0x18, 0x14, -1536, 512)],
    ['preset set 4', () => ViscaCommand.cameraPresetSet(4)],
    ['home', () => ViscaCommand.cameraPanTiltHome()],
    ['preset recall 4', () => ViscaCommand.cameraPresetRecall(4)],
    ['relative 10 -5', () => ViscaCommand.cameraPanTiltDirect(0x18, 0x14, 512, -256, true)],
    ['zoom in', () => ViscaCommand.cameraZoomIn(3)],
    ['zoom stop', () => ViscaCommand.cameraZoomStop()],
    ['white balance trigger', () => ViscaCommand.cameraWBTrigger()],
  ];
  for (const [name, make] of steps) {
    const result = await run(name, make());
    console.log(JSON.stringify(result));
    await pause(name === 'drive right' ? 600 : 200);
  }
  camera.client.close();
}

main();
