// Many calls at once from one page: each answered exactly once, with its own answer, and the
// client's memory back where it was once they are done.
#include "support/client_test.h"
#include "support/process_tree.h"
#include "support/settled_player.h"

#include <iostream>

namespace e2e {
namespace {

using nlohmann::json;

// `run(total, window)` makes `total` calls with `window` of them in flight at any time, a mix of
// both commands and three modules. Each call has an id of the page's own; its answer must be
// the one for that id (the missing label names the id). Every other group of five calls goes
// straight to the native object the page script posts through, with an answer function that
// counts how often it is called, so an answer delivered twice shows even though a promise can
// settle only once.
constexpr const char* load_script = R"JS(
const clipboardText = 'clipboard text for the load';
const wire = new Map();
const rawCall = (id, message) => new Promise((resolve, reject) => {
  window.__wsNative.post(JSON.stringify(message), (reply) => {
    wire.set(id, (wire.get(id) || 0) + 1);
    const answer = JSON.parse(reply);
    if (answer.ok === true)
      resolve(answer.value);
    else
      reject(answer.error);
  });
});
const callFor = (id) => {
  const raw = Math.floor(id / 5) % 2 === 1;
  const command = (name, args) => raw ? rawCall(id, {kind: 'command', name, args}) : nativeBridge.invoke(name, args);
  const module = (name, op, args) => raw ? rawCall(id, {kind: 'module', module: name, op, args})
                                         : nativeBridge.call(name, op, args);
  switch (id % 5) {
  case 0:
    return [command('evaluate_javascript', {windowLabel: 'nowhere-' + id, payload: ''}),
            {error: 'no window labeled "nowhere-' + id + '" found'}];
  case 1:
    return [command('evaluate_javascript', {windowLabel: 'main', payload: ''}), {value: null}];
  case 2:
    return [module('app', 'getVersion', {}), {value: '2.0.4'}];
  case 3:
    return [module('event', 'emit', {event: 'load-' + id, payload: id}), {value: null}];
  default:
    return [module('clipboard', 'readText', {}), {value: clipboardText}];
  }
};

async function run(total, window) {
  const resolved = new Uint8Array(total);
  const rejected = new Uint8Array(total);
  const wrong = [];
  wire.clear();
  let started = 0;
  let active = 0;
  let maxInFlight = 0;
  await new Promise((allSettled) => {
    let settled = 0;
    const next = () => {
      if (started === total)
        return;
      const id = started++;
      maxInFlight = Math.max(maxInFlight, ++active);
      const [promise, expected] = callFor(id);
      promise.then((value) => {
        ++resolved[id];
        if (!('value' in expected) || value !== expected.value)
          wrong.push({id, value});
      }, (error) => {
        ++rejected[id];
        if (String(error) !== expected.error)
          wrong.push({id, error: String(error)});
      }).then(() => {
        --active;
        // Progress for the failure log, should the load stall.
        if (++settled % 2000 === 0)
          report({kind: 'progress', total, settled, started});
        if (settled === total)
          allSettled();
        else
          next();
      });
    };
    for (let i = 0; i < window; ++i)
      next();
  });
  let once = 0, never = 0;
  for (let id = 0; id < total; ++id) {
    const count = resolved[id] + rejected[id];
    if (count === 1)
      ++once;
    else if (count === 0)
      ++never;
  }
  const repeated = [...wire.values()].filter((n) => n > 1).length;
  return {total, maxInFlight, once, never, wrong: wrong.length, firstWrong: wrong.slice(0, 5),
          resolved: resolved.reduce((a, b) => a + b, 0), rejected: rejected.reduce((a, b) => a + b, 0),
          wireAnswers: [...wire.values()].reduce((a, b) => a + b, 0), wireIds: wire.size, repeated};
}

if (playerSettled) {
  (async () => {
    await nativeBridge.clipboard.writeText(clipboardText);
    // A first round of the same size, so that what the client and its allocators set up once
    // (thread stacks, caches, heap arenas) is in place before the figure to come back to.
    const warmUp = await run(10000, 1000);
    await report({kind: 'warmed', warmUp});
    await untilControl('load');
    const load = await run(10000, 1000);
    const before = performance.now();
    const version = await nativeBridge.app.getVersion();
    report({kind: 'loaded', load, version, cheapCallMs: performance.now() - before});
  })();
}
)JS";

class Load : public ClientTest {};

TEST_F(Load, ten_thousand_calls_with_a_thousand_in_flight_are_each_answered_once) {
    serve_settled_player(load_script);
    start_client();

    auto warmed = wait_for_kind("warmed");
    ASSERT_TRUE(warmed) << "the warm-up round did not finish";
    const pid_t client = m_client->pid();
    struct Memory {
        long pss = 0, anon = 0, file = 0, shmem = 0;
    };
    auto memory_now = [client] {
        return Memory{pss_kib(client).value_or(0), smaps_rollup_kib(client, "Pss_Anon").value_or(0),
                      smaps_rollup_kib(client, "Pss_File").value_or(0),
                      smaps_rollup_kib(client, "Pss_Shmem").value_or(0)};
    };
    auto describe = [](const Memory& m) {
        return std::to_string(m.pss) + " kB (anonymous " + std::to_string(m.anon) + ", files " +
               std::to_string(m.file) + ", shared memory " + std::to_string(m.shmem) + ")";
    };
    const Memory before = memory_now();
    ASSERT_GT(before.pss, 0) << "no PSS for the client process";

    send_control(*m_server, "load");
    long peak = before.pss;
    std::optional<Report> loaded;
    // The load runs for some seconds; its peak is sampled meanwhile, for the figures only.
    ASSERT_TRUE(poll_until(
        [&] {
            if (auto now = pss_kib(client))
                peak = std::max(peak, *now);
            for (const Report& r : reports_of("loaded"))
                loaded = r;
            return loaded.has_value();
        },
        2 * generous_deadline))
        << "the load did not finish: a call was never answered, or the client ended";

    const json& load = loaded->body["load"];
    std::cout << "warm-up: " << warmed->body["warmUp"].dump() << "\nload: " << load.dump()
              << "\ncheap call after the load: " << loaded->body["cheapCallMs"] << " ms\n";
    EXPECT_EQ(load["maxInFlight"], 1000);
    EXPECT_EQ(load["once"], 10000) << "calls not answered exactly once";
    EXPECT_EQ(load["never"], 0);
    EXPECT_EQ(load["wrong"], 0) << load["firstWrong"];
    EXPECT_EQ(load["resolved"].get<int>() + load["rejected"].get<int>(), 10000);
    EXPECT_EQ(load["rejected"], 2000) << "only the calls to the missing window are refused";
    EXPECT_EQ(load["wireAnswers"], 5000) << "answers to the raw calls, one per call";
    EXPECT_EQ(load["wireIds"], 5000);
    EXPECT_EQ(load["repeated"], 0);
    EXPECT_EQ(loaded->body["version"], "2.0.4") << "a call after the load was not answered";

    // The memory the load took goes back. Freed memory reaches the kernel in its own time, so
    // the figure is read until it is back within 5 % or the generous settle time has passed.
    // The client's share of the library pages it maps with the engine's helper processes grows
    // whenever one of them ends, and shrinks when one starts, whatever the client does; that part
    // is held at its level from before the load.
    // Under AddressSanitizer freed memory waits in its quarantine before it is used again, so
    // the figure is printed there but not held to the bound.
    Memory after;
    long compared = 0;
    const bool settled = poll_until(
        [&] {
            after = memory_now();
            compared = after.pss - after.file + before.file;
            return compared <= before.pss * 105 / 100;
        },
        generous_deadline);
    std::cout << "client PSS: " << describe(before) << " before the load, " << peak
              << " kB at its peak, " << describe(after) << " after it; "
              << (compared - before.pss) * 100.0 / before.pss
              << " % with the library share held\n";
    if (!RITMO_CLIENT_SANITIZED) {
        EXPECT_TRUE(settled) << "the client's memory stayed above 105 % of where it started";
    }
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

} // namespace
// Calls and answers far bigger than one batch of messages, made together in one task: each
// still leaves, arrives and is answered whole.
TEST_F(Load, calls_and_answers_bigger_than_a_batch_arrive_whole) {
    m_server->set_page(build_paths().service_host, "/webplayer/", {.body = settled_player_page(R"JS(
if (playerSettled) {
  (async () => {
    const size = 3 << 20;
    await nativeBridge.clipboard.writeText('a'.repeat(size));
    const heard = [];
    let allHeard;
    const heardAll = new Promise((resolve) => { allHeard = resolve; });
    await nativeBridge.event.listen('big', (e) => {
      heard.push(e.payload.length);
      if (heard.length === 4)
        allHeard();
    });
    const calls = [];
    for (let i = 0; i < 4; ++i)
      calls.push(nativeBridge.event.emit('big', 'b'.repeat(size + i)));
    for (let i = 0; i < 4; ++i)
      calls.push(nativeBridge.clipboard.readText().then((text) => text.length === size && /^a+$/.test(text)));
    const results = (await Promise.allSettled(calls)).map((r) => r.status === 'fulfilled' ? r.value : String(r.reason));
    await heardAll;
    report({kind: 'big', results, heard: heard.sort((a, b) => a - b)});
  })();
}
)JS")});
    start_client();

    auto big = wait_for_kind("big");
    ASSERT_TRUE(big) << "the big calls did not all settle";
    EXPECT_EQ(big->body["results"], json({nullptr, nullptr, nullptr, nullptr, true, true, true, true}));
    EXPECT_EQ(big->body["heard"], json({3 << 20, (3 << 20) + 1, (3 << 20) + 2, (3 << 20) + 3}));
    EXPECT_TRUE(m_client->running());
}

} // namespace e2e
