#include "support/settled_player.h"

#include "support/sandbox_env.h"

namespace e2e {

std::string stand_in_prelude() {
    // dump() yields a quoted and escaped string, which is also a valid JavaScript literal to paste
    // into the script.
    const std::string origin = nlohmann::json(service_origin()).dump();
    return "const serviceOrigin = " + origin + ";\n" + R"JS(
const [report, inLoader] = (() => {
  const stringify = JSON.stringify;
  const send = fetch.bind(window);
  const report = (value) => send(serviceOrigin + '/report', {method: 'POST', body: stringify(value)});
  const inLoader = (script) => {
    const payload = '(() => {\nconst report = (value) => fetch(' + stringify(serviceOrigin + '/report') +
        ", {method: 'POST', body: JSON.stringify(value)});\n" + script + '\n})();';
    return nativeBridge.invoke('evaluate_javascript', {windowLabel: 'loader', payload});
  };
  return [report, inLoader];
})();
addEventListener('error', (e) => report({kind: 'page-error', message: String(e.message)}));
addEventListener('unhandledrejection', (e) => report({kind: 'page-error', message: String(e.reason),
                                                      stack: String(e.reason && e.reason.stack)}));

function untilControl(name) {
  return new Promise((resolve) => {
    // Each answer is read to its end: a body left unread fails on its own, unhandled, when the
    // engine's network process goes away.
    const poll = () => fetch('/control/' + name + '/', {cache: 'no-store'})
      .then((r) => r.text().then(() => r.ok))
      .then((ok) => (ok ? resolve() : setTimeout(poll, 100)), () => setTimeout(poll, 100));
    poll();
  });
}
)JS";
}

std::string stand_in_page(const std::string& script, const std::string& body) {
    // The prelude has a script element of its own. If the test's script does not even parse, the
    // prelude's error listener is already in place and reports it.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>stand-in</title>\n"
           "<script>\n" +
           stand_in_prelude() + "\n</script>\n<script>\n" + script +
           "\n</script></head><body>" + body + "</body></html>\n";
}

std::string settled_player_page(const std::string& script) {
    // sessionStorage outlives a reload in the same window. The first document reads no mark, so
    // playerSettled is false and stays so after the probe sets the mark; the next document reads
    // '1' and gets true.
    return stand_in_page(R"JS(
const playerSettled = sessionStorage.getItem('stand-in-probed') === '1';
const playerPhase = new URLSearchParams(location.search).get('phase') || '';
window.RitlenPlayer = {
  isInitialized() {
    sessionStorage.setItem('stand-in-probed', '1');
    return true;
  },
};
)JS" + script);
}

void send_control(StandInServer& server, const std::string& name) {
    // Until this call the address answers 404, so r.ok is false and the page asks again 100 ms
    // later. Afterwards it answers with the page's success status and the promise resolves.
    server.set_page(service_host(), "/control/" + name + "/",
                    {.content_type = "text/plain", .body = name});
}

} // namespace e2e
