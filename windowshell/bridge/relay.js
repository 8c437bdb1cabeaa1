// Runs in the bridge's own script world of each top-level document, where the page's scripts
// cannot reach. It carries calls between the page and the native side and adds the document's
// real address, which the page cannot fake.
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.wsbridge;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const dispatch = doc.dispatchEvent.bind(doc);
  const Custom = CustomEvent;
  const answer = (id, text) => dispatch(new Custom('wsbridge:answer', { detail: id + ':' + text }));

  doc.addEventListener('wsbridge:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string')
      return;
    const sep = detail.indexOf(':');
    if (sep <= 0)
      return;
    const id = detail.slice(0, sep);
    post([location.href, detail.slice(sep + 1)]).then(
      (reply) => answer(id, String(reply)),
      (err) => answer(id, JSON.stringify({ ok: false, error: String(err && err.message || err) })));
  });

  // The native side delivers events here, one JSON text each.
  Object.defineProperty(window, '__wsRelayDeliver', {
    value: (text) => dispatch(new Custom('wsbridge:event', { detail: text })),
  });
})();
