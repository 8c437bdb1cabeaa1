// Stand-in pages for tests that drive a player window the loader controller has finished with,
// and pages on other hosts that such a player sends the window to.
#pragma once

#include "support/stand_in_server.h"

#include <string>

namespace e2e {

// The script every page below starts with, on any host. It defines:
// - `report(value)`: posts JSON to the service host's /report (CORS is open there). It keeps the
//   JSON writer and fetch that the page had at start, since some pages replace their own.
// - `inLoader(script)`: runs `script` in the loader window through evaluate_javascript; there
//   `report` exists as well. Resolves or rejects as the command does.
// - `untilControl(name)`: resolves once the test has called send_control(name); pages on the
//   service host only, since the signal is read from there.
// Script errors and unhandled rejections are reported as {kind: 'page-error', message, stack}.
std::string stand_in_prelude();

// A page on any host: the prelude, then `script`, with `body` as the document's body.
std::string stand_in_page(const std::string& script, const std::string& body = "");

// A player page that answers every readiness probe with true. In it `playerSettled` is true in
// a document loaded after a probe found the page ready: the loader controller reloads the page
// once after that probe and then never again, so such a document stays. `playerPhase` is the
// page's `phase` query parameter, "" without one, so a test can send the window back to the
// player address and tell that document apart.
std::string settled_player_page(const std::string& script);

// Makes `untilControl(name)` resolve in every page that waits for it, now and later.
void send_control(StandInServer& server, const std::string& name);

} // namespace e2e
