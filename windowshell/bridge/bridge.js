// The bridge's page script: installed in every top-level document before the page's own
// scripts run. The shell calls this function with the label of the window it belongs to.
(function (currentLabel) {
  'use strict';
  // Keep our own references, so that a page that replaces these globals cannot break the bridge.
  const { parse, stringify } = JSON;
  const PromiseCtor = Promise;
  const MapCtor = Map;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const isArray = Array.isArray;
  const doc = document;
  const random = Math.random;
  const StringCtor = String;
  const EventTargetCtor = EventTarget;
  const EventCtor = Event;
  // The native object our web process extension gives this document; it is there before any
  // script of the document runs.
  const native = window.__wsNative;
  const post = native.post;
  const listenNative = native.listen;

  const handlers = new MapCtor();
  // Handler ids start at a random base in each document, so that an event meant for a former
  // document can never meet a handler of this one.
  let nextId = Math.floor(random() * 0x10000000) * 0x1000;

  listenNative((text) => {
    let message;
    try {
      message = parse(text);
    } catch (e) {
      return;
    }
    const handler = handlers.get(message.id);
    if (handler)
      handler(freeze({ event: message.event, windowLabel: message.windowLabel,
                       payload: message.payload, id: message.id }));
  });

  // Puts each of an answer's byte strings (Uint8Arrays) at the place its text names for it: a
  // list of keys and indices from the answer's value, where the text has null.
  function placeBytes(answer, bytes) {
    const places = answer.bytes;
    if (!isArray(places) || !isArray(bytes) || places.length !== bytes.length)
      return false;
    for (let i = 0; i < places.length; i++) {
      const path = places[i];
      if (!isArray(path))
        return false;
      if (path.length === 0) {
        answer.value = bytes[i];
        continue;
      }
      let holder = answer.value;
      for (let j = 0; j + 1 < path.length; j++)
        holder = holder === null || typeof holder !== 'object' ? undefined : holder[path[j]];
      if (holder === null || typeof holder !== 'object')
        return false;
      defineProperty(holder, path[path.length - 1],
                     { value: bytes[i], writable: true, enumerable: true, configurable: true });
    }
    return true;
  }

  function settle(text, bytes, resolve, reject) {
    let answer;
    try {
      answer = parse(text);
    } catch (e) {
      reject('invalid answer from the native side');
      return;
    }
    if (answer && answer.ok === true && (bytes === undefined || placeBytes(answer, bytes)))
      resolve(answer.value);
    else if (answer && answer.ok === true)
      reject('invalid answer from the native side');
    else
      reject(answer && typeof answer.error === 'string' ? answer.error : 'call failed');
  }

  function send(message) {
    return new PromiseCtor((resolve, reject) => {
      let text;
      try {
        text = stringify(message);
        post(text, (answer, bytes) => settle(answer, bytes, resolve, reject));
      } catch (e) {
        reject('the call cannot be sent: ' + StringCtor(e && e.message || e));
      }
    });
  }

  const invoke = (name, args) => send({ kind: 'command', name, args: args === undefined ? {} : args });
  const call = (module, op, args) => send({ kind: 'module', module, op, args: args === undefined ? {} : args });
  const callExtension = (extension, op, args) =>
    send({ kind: 'extension', extension, op, args: args === undefined ? {} : args });

  // Registers a native listener; resolves with a function that removes it.
  function listen(event, handler, target) {
    const id = ++nextId;
    handlers.set(id, handler);
    return call('event', 'listen', { event, handler: id, target: target === undefined ? null : target })
      .then(() => () => {
        handlers.delete(id);
        return call('event', 'unlisten', { event, handler: id });
      }, (err) => {
        handlers.delete(id);
        throw err;
      });
  }

  function once(event, handler, target) {
    let unlisten = null;
    let fired = false;
    const p = listen(event, (e) => {
      if (fired)
        return;
      fired = true;
      if (unlisten)
        unlisten();
      handler(e);
    }, target);
    p.then((u) => { unlisten = u; if (fired) u(); }, () => {});
    return p;
  }

  const event = freeze({
    listen: (name, handler) => listen(name, handler, null),
    once: (name, handler) => once(name, handler, null),
    emit: (name, payload) => call('event', 'emit', { event: name, payload: payload === undefined ? null : payload }),
  });

  const localEvents = ['window:created', 'window:creation-error'];

  function makeWindow(label) {
    const local = new MapCtor();
    const change = (name, value) => call('window', 'change', { label, change: name, value: value === undefined ? null : value });
    const query = (name) => call('window', 'query', { label, query: name });
    const handle = {
      label,
      change,
      query,
      listen(name, handler) {
        if (localEvents.includes(name)) {
          if (!local.has(name))
            local.set(name, []);
          local.get(name).push(handler);
          return PromiseCtor.resolve(() => {
            const list = local.get(name) || [];
            const at = list.indexOf(handler);
            if (at >= 0)
              list.splice(at, 1);
          });
        }
        return listen(name, handler, label);
      },
      once: (name, handler) => once(name, handler, label),
      emitLocal(name, payload) {
        for (const handler of (local.get(name) || []).slice())
          handler(freeze({ event: name, windowLabel: label, payload, id: 0 }));
      },
      // While a handler is registered on the page's own window, the shell holds the user's
      // close requests and hands them here; the window closes unless the handler cancels.
      onCloseRequested(handler) {
        return listen('window:close-requested', async () => {
          let prevented = false;
          const request = { preventDefault() { prevented = true; }, get defaultPrevented() { return prevented; } };
          await handler(request);
          if (!prevented)
            change('close');
        }, label);
      },
    };
    // The names below are written in by the build from the native permission table.
    for (const name of [/*@window_plain_changes@*/])
      handle[name] = () => change(name);
    for (const name of [/*@window_valued_changes@*/])
      handle[name] = (value) => change(name, value);
    for (const name of [/*@window_queries@*/])
      handle[name] = () => query(name);
    return freeze(handle);
  }

  const currentWindow = makeWindow(currentLabel);

  const windowApi = freeze({
    current: () => currentWindow,
    get: (label) => (label === currentLabel ? currentWindow : makeWindow(label)),
    // Starts the creation and returns the handle at once; the handle's `window:created` or
    // `window:creation-error` listeners learn how it went.
    create(label, options) {
      const handle = makeWindow(label);
      const opts = Object.assign({}, options || {}, { label });
      call('window', 'create', { options: opts }).then(
        () => handle.emitLocal('window:created', null),
        (err) => handle.emitLocal('window:creation-error', err));
      return handle;
    },
  });

  const clipboard = freeze({
    writeText: (text) => call('clipboard', 'writeText', { text }),
    readText: () => call('clipboard', 'readText'),
  });

  // A form's parts go as [name, value] pairs, since the shell reads a JSON object in the order
  // of its names and the page's own order would be lost on the way.
  const withFormInOrder = (options) => {
    const body = options && options.body;
    const payload = body && body.type === 'Form' ? body.payload : undefined;
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return options;
    return Object.assign({}, options, { body: Object.assign({}, body, { payload: Object.entries(payload) }) });
  };

  const bridge = freeze({
    invoke,
    call,
    callExtension,
    event,
    window: windowApi,
    clipboard,
    app: freeze({
      getVersion: () => call('app', 'getVersion'),
      getName: () => call('app', 'getName'),
      getShellVersion: () => call('app', 'getShellVersion'),
    }),
    process: freeze({ exit: (code) => call('process', 'exit', { code: code === undefined ? 0 : code }) }),
    dialog: freeze({
      ask: (message, options) => call('dialog', 'ask', Object.assign({ message }, options || {})),
    }),
    notification: freeze({
      notify: (options) => call('notification', 'notify', typeof options === 'string' ? { title: options } : options),
      requestPermission: () => call('notification', 'requestPermission'),
      isPermissionGranted: () => call('notification', 'isPermissionGranted'),
    }),
    http: freeze({
      createClient: (options) => call('http', 'createClient', { options: options || {} }),
      dropClient: (client) => call('http', 'dropClient', { client }),
      request: (client, options) => call('http', 'request', { client, options: withFormInOrder(options) }),
    }),
    shell: freeze({ open: (path, openWith) => call('shell', 'open', openWith === undefined ? { path } : { path, with: openWith }) }),
  });
  defineProperty(window, 'nativeBridge', { value: bridge, enumerable: false, configurable: false, writable: false });

  const ignore = () => {};

  // Links that open in a new window go to the desktop's handler for their address instead.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0)
      return;
    const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!link)
      return;
    const base = doc.querySelector('base[target]');
    const target = link.target || (base ? base.target : '');
    if (target !== '_blank')
      return;
    const href = link.href;
    if (/^(https?:\/\/|mailto:|tel:)/.test(href)) {
      e.preventDefault();
      call('shell', 'open', { path: href }).catch(ignore);
    }
  }, true);

  // Elements marked as drag regions move the window; a double press toggles maximised.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !e.target || !e.target.closest || !e.target.closest('[data-shell-drag-region]'))
      return;
    const op = e.detail === 2 ? 'internalToggleMaximize' : 'startDragging';
    call('window', 'change', { label: currentLabel, change: op, value: null }).catch(ignore);
  }, true);

  // Web notifications become desktop notifications.
  let permission = 'default';
  // A click on the desktop's notification comes back to this document alone, under a handler
  // id of its own, as a `click` event and through `onclick`.
  class ShellNotification extends EventTargetCtor {
    constructor(title, options) {
      super();
      const o = options || {};
      this.title = StringCtor(title);
      this.body = o.body === undefined ? '' : StringCtor(o.body);
      this.icon = o.icon === undefined ? '' : StringCtor(o.icon);
      this.onclick = null;
      const id = ++nextId;
      handlers.set(id, () => {
        handlers.delete(id);
        const clicked = new EventCtor('click', { cancelable: true });
        this.dispatchEvent(clicked);
        if (typeof this.onclick === 'function')
          this.onclick.call(this, clicked);
      });
      call('notification', 'notify', { title: this.title, body: o.body, icon: o.icon, clickHandler: id })
        .catch(() => handlers.delete(id));
    }
    close() {}
    static get permission() { return permission; }
    static requestPermission(callback) {
      return call('notification', 'requestPermission').then((answer) => {
        permission = answer;
        if (typeof callback === 'function')
          callback(answer);
        return answer;
      });
    }
  }
  defineProperty(window, 'Notification', { value: ShellNotification, writable: true, configurable: true });
  call('notification', 'isPermissionGranted').then((granted) => {
    permission = granted ? 'granted' : 'denied';
  }, ignore);

  window.alert = (message) => { call('dialog', 'message', { message: StringCtor(message) }).catch(ignore); };
  window.confirm = (message) => call('dialog', 'confirm', { message: StringCtor(message) });
  window.print = () => { call('window', 'change', { label: currentLabel, change: 'print', value: null }).catch(ignore); };
})
