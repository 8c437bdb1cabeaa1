// An example player page for the Ритмолента desktop client. It shows the four things every
// player page has to do: say when it is ready (RitlenPlayer.isInitialized() and the
// RitlenPlayerInitialized event, again after every load), keep working when the client reloads
// it, leave what the user should see once until it is shown, and run in a plain browser too,
// where there is no nativeBridge.
'use strict';

const bridge = window.nativeBridge; // undefined in a plain browser
let ready = false;

const byId = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
const textField = /** @type {HTMLInputElement} */ (document.getElementById('text'));

// The client asks this while it shows its loader; true, and nothing else, counts as ready.
window.RitlenPlayer = { isInitialized: () => ready };

function markReady() {
  ready = true;
  byId('status').textContent = 'Ready';
  // Say so at once rather than waiting for the client's next check: the client then shows the
  // window without reloading the page once more.
  if (bridge)
    bridge.event.emit('RitlenPlayerInitialized', true).catch(() => {});
}

// Web Audio: the client allows playback with sound without a click, so this may start at once.
let audio = null;
let tone = null;
function playTone() {
  audio = audio || new AudioContext();
  stopTone();
  tone = audio.createOscillator();
  const gain = audio.createGain();
  gain.gain.value = 0.1;
  tone.frequency.value = 440;
  tone.connect(gain).connect(audio.destination);
  tone.start();
}
function stopTone() {
  if (tone) {
    tone.stop();
    tone = null;
  }
}

// navigator.clipboard is the desktop clipboard once the client has rebound it after the ready
// report; readText() then gives null rather than '' when the clipboard holds no text.
async function copy() {
  await navigator.clipboard.writeText(textField.value);
}
async function paste() {
  const text = await navigator.clipboard.readText();
  textField.value = text === null ? '' : text;
}

// Resolves once the user can see the page. The client loads the page in a hidden window, and
// reloads it there until it is ready, so a document may start and end unseen: what should
// happen once for the user (counting a start, a notification, a request that changes something
// on the server) waits for this, while getting ready does not.
function whenShown() {
  return new Promise((resolve) => {
    if (document.visibilityState === 'visible') {
      resolve(undefined);
      return;
    }
    const seen = () => {
      if (document.visibilityState !== 'visible')
        return;
      document.removeEventListener('visibilitychange', seen);
      resolve(undefined);
    };
    document.addEventListener('visibilitychange', seen);
  });
}

async function start() {
  byId('agent').textContent = navigator.userAgent;
  // Local storage of the service host is kept between starts of the client. A start counts
  // once it is seen: the documents the client reloads while it is hidden count for nothing.
  whenShown().then(() => {
    const starts = Number(localStorage.getItem('starts') || 0) + 1;
    localStorage.setItem('starts', String(starts));
    byId('starts').textContent = String(starts);
  });

  if (bridge) {
    const [name, version, shell] = await Promise.all(
      [bridge.app.getName(), bridge.app.getVersion(), bridge.app.getShellVersion()]);
    byId('client').textContent = `${name} ${version}`;
    byId('shell').textContent = shell;
  }
  const actions = { play: playTone, stop: stopTone, copy, paste };
  for (const [id, action] of Object.entries(actions)) {
    const button = /** @type {HTMLButtonElement} */ (byId(id));
    button.disabled = false;
    button.addEventListener('click', () => Promise.resolve(action()).catch((e) => {
      byId('status').textContent = `${id}: ${e}`;
    }));
  }
  markReady();
}

start().catch((e) => {
  byId('status').textContent = `Could not start: ${e}`;
});
