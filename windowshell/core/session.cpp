#include "core/session.h"

#include "core/heap_trim.h"
#include "core/log.h"
#include "core/url.h"

#include <algorithm>

namespace ws::core {

bool is_local_file(std::string_view address) { return scheme_of(address) == "file"; }

std::string resolve_window_address(const WindowAddress& address) {
    if (address.kind == WindowAddress::Kind::absolute)
        return address.text;
    return std::string(asset_origin) + "/" + address.text;
}

std::uint64_t web_process_memory_limit_mib(std::uint64_t machine_mib) {
    return std::clamp<std::uint64_t>(machine_mib / 4, 512, 1024);
}

Session::Session(const StartRecord& record, CommandTable commands, SessionBackend& backend)
    : m_record(record), m_backend(backend), m_main_thread(std::this_thread::get_id()),
      m_gate(asset_origin, record.config.security.remote_domain_access), m_events(*this),
      m_modules(record, *this, m_events),
      m_router(m_gate, std::move(commands), *this, m_modules),
      m_console(backend.page_console_detail(),
                [](LogLevel level, const std::string& line) { log(level, "page-console", line); }) {
}

Session::~Session() {
    for (auto& [label, window] : m_windows) {
        stop_retrying(window);
        stop_waiting_on_hang(window);
        stop_watching_first_load(window);
    }
    *m_self = nullptr;
}

Session::Window* Session::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

const Session::Window* Session::find(std::string_view label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : &it->second;
}

Status Session::open_configured_windows() {
    for (const WindowDescription& description : m_record.config.windows) {
        Status made = create_window(description);
        if (!made)
            return error("cannot create the window `" + description.label + "`: " + made.message());
    }
    return {};
}

void Session::page_message(std::string_view label, std::uint64_t document, std::string_view text,
                           AnswerRoute route) {
    if (text.size() >= trim_after_bytes)
        trim_heap_soon();
    // The call is judged by the address its document was committed at, and only while that
    // document is the one committed in its window; the document that is being replaced, a load
    // that never committed and a document the view never saw commit get no say in anything.
    const auto address = m_documents.address_of(label, document);
    // Every call is answered once, so the answer may take the route with it. The answer of a
    // document that has gone meanwhile (a commit, a crash, a new view, a close) is dropped.
    AnswerChannel answer([this, route = std::move(route), label = std::string(label), document,
                          bound = address.has_value()](Answer result) mutable {
        PageAnswer page;
        page.text = answer_text(result, page.bytes);
        // The value is let go as soon as its text is made: a large body is held once, not twice,
        // while the text waits for the main loop, where the backend's transport lives.
        result.value = nullptr;
        auto send = [this, route = std::move(route), label = std::move(label), document, bound,
                     page = std::move(page)]() mutable {
            if (!bound || m_documents.bound_token(label) == document)
                route(std::move(page));
        };
        if (std::this_thread::get_id() == m_main_thread)
            return send();
        answer_on_main(std::move(send));
    });
    if (!address) {
        answer.reject("the calling document is no longer shown in its window");
        return;
    }
    m_router.handle(label, *address, text, std::move(answer), document);
}

void Session::page_console(std::string_view label, std::uint64_t document,
                           const ConsoleMessage& message) {
    // Judged as the document's calls are: only the bridge's pages (the client's own and the
    // service's in its windows) write to the log, so that no other site's page can fill it.
    const auto address = m_documents.address_of(label, document);
    if (!address || !m_gate.judge(label, *address, CallKind::command).allowed)
        return;
    m_console.message(label, *address, message, m_backend.now());
}

void Session::answer_on_main(std::function<void()> send) {
    {
        std::lock_guard lock(m_off_main_mutex);
        m_off_main.push_back(std::move(send));
        if (std::exchange(m_off_main_posted, true))
            return;
    }
    m_backend.post_to_main([this] {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(m_off_main_mutex);
            ready.swap(m_off_main);
            m_off_main_posted = false;
        }
        for (auto& send : ready)
            send();
    });
}

void Session::document_announced(std::string_view label, std::uint64_t document,
                                 std::string_view address) {
    m_documents.announced(label, document, address);
}

void Session::committed(std::string_view label, std::string_view address) {
    Window* window = find(label);
    if (!window || m_views.moving(label))
        return;
    if (m_views.committed(label, address)) {
        log(LogLevel::info, "kept-view-dropped",
            "window `" + std::string(label) +
                "`: stays in its own web process, as a page of the service is there");
        m_backend.drop_kept_view(label);
    }
    // A new document: the old one has no say from here on, and its listeners and questions are
    // gone with it.
    m_documents.committed(label, without_user_info(address));
    m_console.document_gone(label);
    m_events.forget_window(label);
    page_gone(label);
    window->recovering = false;
    window->retries = 0;
    stop_retrying(*window);
    if (!window->committed) {
        window->committed = true;
        window->progressed_at = m_backend.now();
        stop_watching_first_load(*window);
    }
}

void Session::load_finished(std::string_view label) {
    Window* window = find(label);
    if (!window || m_views.moving(label) || !window->committed || window->settled)
        return;
    settle(label, *window);
}

void Session::load_progressed(std::string_view label) {
    Window* window = find(label);
    if (window && window->committed && !window->settled)
        window->progressed_at = m_backend.now();
}

void Session::settle(std::string_view label, Window& window) {
    window.settled = true;
    for (std::string& script : std::exchange(window.held_scripts, {}))
        (void)m_backend.evaluate_script(label, std::move(script));
}

void Session::load_failed(std::string_view label, LoadEnd end) {
    Window* window = find(label);
    // The load refused for a move ends as the engine's failure, which is none of the window's.
    if (!window || m_views.moving(label))
        return;
    if (end == LoadEnd::failed) {
        // A failed first load is not waiting for an answer; the next script asks again.
        window->load_failed = true;
        stop_watching_first_load(*window);
    }
    // A window whose web process ended has no document at all; if bringing it back fails (the
    // service is down, say) it keeps trying, as the loader does, so that it comes back with the
    // service rather than staying empty for good.
    if (window->recovering)
        retry_later(label, *window);
}

void Session::page_crashed(std::string_view label) {
    Window* window = find(label);
    if (!window)
        return;
    // The page's document is gone, and its listeners with it. Bring the page back, but not in a
    // loop: a page that keeps killing its web process gets a few reloads a minute.
    stop_waiting_on_hang(*window);
    m_events.forget_window(label);
    m_documents.forget(label);
    page_gone(label);
    const auto now = m_backend.now();
    std::erase_if(window->recent_reloads, [&](auto at) { return now - at >= crash_budget_span; });
    if (window->recent_reloads.size() < crash_reloads_per_minute) {
        reload_after_crash(label, *window);
        return;
    }
    // The budget is spent, but a shop's player must not stay empty until someone restarts the
    // client: the page is brought back once the oldest reload of the minute has left it.
    if (window->budget_wait)
        return;
    stop_retrying(*window);
    const auto wait = window->recent_reloads.front() + crash_budget_span - now;
    log(LogLevel::warning, "reload-budget",
        "the page of window `" + std::string(label) +
            "` stopped again; not reloading it before a minute has passed (in " +
            std::to_string((wait.count() + 999) / 1000) + " s)");
    window->budget_wait = m_backend.start_timer(wait, [this, name = std::string(label)] {
        Window* window = find(name);
        if (!window)
            return;
        window->budget_wait = 0;
        reload_after_crash(name, *window);
    });
}

void Session::responsiveness_changed(std::string_view label, bool responsive) {
    Window* window = find(label);
    if (!window)
        return;
    if (responsive) {
        stop_waiting_on_hang(*window);
        return;
    }
    if (window->hang_wait)
        return;
    window->hang_wait = m_backend.start_timer(unresponsive_limit, [this, name = std::string(label)] {
        Window* window = find(name);
        if (!window)
            return;
        window->hang_wait = 0;
        // A hung page neither plays nor recovers by itself, and nothing sent to it runs. Its
        // process is ended, and the page comes back as after a crash, under the same budget:
        // a page that hangs each time it loads is not ended and reloaded without pause.
        log(LogLevel::warning, "web-process-unresponsive",
            "window `" + name + "`: its web process has stopped answering (reported so for " +
                std::to_string(unresponsive_limit.count() / 1000) +
                " s); ending it to load the page afresh");
        m_backend.end_web_process(name);
    });
}

void Session::sound_returned(std::string_view label) {
    if (!find(label))
        return;
    // The engine carries no Web Audio context over to a new sound server: its clock stands from
    // then on, and resuming it hangs the page's web process. Only a new process brings it back,
    // so the page is loaded afresh in one, as after a crash and under the same budget. A page
    // that played through media elements loses as little: its track failed with the server.
    log(LogLevel::warning, "sound-server-returned",
        "window `" + std::string(label) +
            "`: the sound server is back after it went away while the page played audio; "
            "loading the page afresh in a new web process");
    m_backend.end_web_process(label);
}

void Session::stop_waiting_on_hang(Window& window) {
    if (window.hang_wait) {
        m_backend.cancel_timer(window.hang_wait);
        window.hang_wait = 0;
    }
}

void Session::reload_after_crash(std::string_view label, Window& window) {
    window.recent_reloads.push_back(m_backend.now());
    stop_retrying(window);
    window.recovering = true;
    window.load_asked = window.recent_reloads.back();
    window.load_failed = false;
    // The engine reloads a view's committed document and nothing else: a view whose first load
    // had not committed when its process ended would stay empty.
    m_backend.reload(label, m_views.view_committed(label) ? std::nullopt
                                                          : std::optional(window.address));
}

bool Session::close_requested(std::string_view label) {
    if (!find(label))
        return false;
    // A question left open must not keep the user from closing its window.
    end_questions(label);
    if (!m_events.listens_to_own(label, close_requested_event))
        return false;
    // The page decides: its handler closes the window unless it cancels.
    m_events.emit(close_requested_event, nullptr, std::string(label));
    return true;
}

void Session::window_destroyed(std::string_view label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    stop_retrying(it->second);
    m_console.forget(label);
    stop_waiting_on_hang(it->second);
    stop_watching_first_load(it->second);
    const std::string name(label);
    m_documents.forget(name);
    page_gone(name);
    m_windows.erase(it);
    m_views.closed(name);
    m_events.forget_window(name);
    m_events.emit(window_destroyed_event, nullptr, name);
    if (m_windows.empty())
        m_backend.quit();
}

void Session::files_dropped(std::string_view label, const std::vector<std::string>& paths) {
    m_events.emit(file_drop_event, nlohmann::json{{"paths", paths}}, std::string(label));
}

bool Session::may_navigate(std::string_view label, std::string_view target,
                           NavigationKind kind) const {
    // No page, in any frame, may bring local files into a window.
    if (is_local_file(target))
        return false;
    // Nor may any page of another origin bring up the client's own pages, which the bridge
    // trusts in any window.
    if (!m_documents.may_navigate(label, target, asset_origin, kind == NavigationKind::redirect)) {
        log(LogLevel::warning, "navigation-refused",
            "window `" + std::string(label) +
                "`: refused a page's navigation to the client's own page " +
                address_for_log(target));
        return false;
    }
    return true;
}

AssetResponse Session::serve_asset(std::optional<std::string_view> label,
                                   std::string_view address) const {
    // The requester is the document the window has committed, not whatever address its view
    // shows while another load is under way.
    std::string_view requester = "null";
    if (label) {
        if (auto bound = m_documents.bound_origin(*label))
            requester = *bound;
    }
    return core::serve_asset(m_record.assets, asset_origin, address, requester);
}

std::vector<std::string> Session::kept_website_hosts() const {
    std::vector<std::string> kept{asset_host};
    for (const RemoteDomainRule& rule : m_record.config.security.remote_domain_access)
        kept.push_back(rule.domain);
    return kept;
}

void Session::post_to_main(std::function<void()> task) {
    m_backend.post_to_main(std::move(task));
}

bool Session::window_exists(std::string_view label) const {
    return find(label) != nullptr;
}

Status Session::create_window(const WindowDescription& description) {
    if (find(description.label))
        return error(window_exists_message(description.label));
    if (description.address.kind == WindowAddress::Kind::absolute &&
        is_local_file(description.address.text))
        return error("local files cannot be loaded into a window");
    if (Status made = m_backend.create_window(description); !made)
        return made;
    auto [it, added] = m_windows.try_emplace(description.label);
    m_views.opened(description.label);
    load(description.label, it->second, resolve_window_address(description.address));
    return {};
}

Result<nlohmann::json> Session::query_window(std::string_view label, WindowQuery query) {
    if (!find(label))
        return error(webview_not_found_message);
    return m_backend.query_window(label, query);
}

Status Session::change_window(std::string_view label, WindowChange change,
                              const WindowChangeArgs& args) {
    if (!find(label))
        return error(webview_not_found_message);
    return m_backend.change_window(label, change, args);
}

Status Session::evaluate_script(std::string_view label, std::string script) {
    Window* window = find(label);
    if (!window)
        return error(no_window_message(label));
    // A page of another site may stop every load its document starts (window.stop() in a loop):
    // a navigation to a trusted site sent to it is the client's own load, out of its reach.
    if (window->committed) {
        const auto target = navigation_target(script);
        if (target && shows_untrusted_page(label) && returns_to_shared_process(*target)) {
            load(label, *window, *target);
            return {};
        }
    }
    if (window->settled)
        return m_backend.evaluate_script(label, std::move(script));
    // The first document has come and is loading: scripts wait until it has loaded, so that a
    // page's own scripts have run before anything asks it a question, and so that a navigation
    // script does not stop the document half-parsed (a reload that, on an uplink that takes
    // seconds to answer, only starts the same wait again). A document whose load stops making
    // progress (a script, a frame or an image that hangs) has them once nothing more of it has
    // come for as long as a first answer is waited for; one that keeps arriving over a slow
    // line is left to finish, since a reload would fetch again what had not come whole.
    if (window->committed) {
        window->held_scripts.push_back(std::move(script));
        if (m_backend.now() - window->progressed_at >= first_load_stall)
            settle(label, *window);
        return {};
    }
    // Until the first document has come, scripts wait for it. A first load that failed, or that
    // has had no answer for far longer than a working uplink takes, may never bring one; a page
    // would be sent to its address afresh by the next navigation it is asked to make, and a
    // window without a page loads its address afresh instead. A load that is merely slow is left
    // alone: stopping it would only start the same wait again. The scripts held so far were for
    // the document that never came and go with it, so that its successor does not run them all
    // at once.
    const bool failed = window->load_failed;
    const bool stalled = m_backend.now() - window->load_asked >= window->stall_wait;
    if (failed || stalled) {
        if (stalled && !failed)
            window->stall_wait = std::min(window->stall_wait * 2, first_load_stall_max);
        window->held_scripts.clear();
        m_backend.stop_loading(label);
        load(label, *window, std::string(window->address));
    }
    window->held_scripts.push_back(std::move(script));
    return {};
}

void Session::deliver_event(std::string_view label, std::uint64_t document,
                            const std::string& event_json) {
    // A listener of a document no longer bound in its window hears nothing more.
    if (find(label) && m_documents.bound_token(label) == document)
        m_backend.deliver_event(label, document, event_json);
}

Status Session::clipboard_write_text(const std::string& text) {
    return m_backend.clipboard_write_text(text);
}

void Session::clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    m_backend.clipboard_read_text(std::move(done));
}

void Session::notify(const Notification& notification, std::function<void(Status)> done,
                     std::function<void()> clicked) {
    m_backend.notify(notification, std::move(done), std::move(clicked));
}

Status Session::open_address(const std::string& address,
                             const std::optional<std::string>& program) {
    return m_backend.open_address(address, program);
}

void Session::exit_process(int code) {
    m_backend.exit_process(code);
}

void Session::load(std::string_view label, Window& window, const std::string& address) {
    // A window given an address of its own is no longer being brought back.
    window.recovering = false;
    window.retries = 0;
    stop_retrying(window);
    window.address = address;
    window.load_asked = m_backend.now();
    window.load_failed = false;
    m_documents.shell_loads(label, address);
    // A load of a service page in a window away on another site goes straight back to the kept
    // view, or to a fresh view where it keeps none: in the other site's view, its page could
    // stop it (window.stop()) as often as it came.
    if (m_views.plan_return(label, address) ||
        (shows_untrusted_page(label) && m_views.plan_fresh_view(label, address)))
        return move_view_later(label);
    m_backend.load(label, address);
    if (!window.committed)
        watch_first_load(label, window);
}

void Session::watch_first_load(std::string_view label, Window& window) {
    // A stalled first load is started again by the next script sent to its window (see
    // evaluate_script); a window nobody sends scripts to (one a page opened, hidden) would
    // otherwise stay empty for as long as the client runs.
    stop_watching_first_load(window);
    window.stall_check = m_backend.start_timer(
        window.stall_wait, [this, name = std::string(label), asked = window.load_asked] {
            Window* window = find(name);
            if (!window)
                return;
            window->stall_check = 0;
            if (window->committed || window->load_failed || window->recovering ||
                window->load_asked != asked)
                return;
            window->stall_wait = std::min(window->stall_wait * 2, first_load_stall_max);
            window->held_scripts.clear();
            m_backend.stop_loading(name);
            load(name, *window, std::string(window->address));
        });
}

void Session::stop_watching_first_load(Window& window) {
    if (window.stall_check) {
        m_backend.cancel_timer(window.stall_check);
        window.stall_check = 0;
    }
}

void Session::retry_later(std::string_view label, Window& window) {
    if (window.retry)
        return;
    if (!window.retry_noted) {
        window.retry_noted = true;
        log(LogLevel::warning, "load-retry",
            "window `" + std::string(label) +
                "` could not be brought back after its page stopped; loading its address again "
                "in " +
                std::to_string(crash_retry_interval.count() / 1000) +
                " s, then waiting twice as long each time, up to a minute, until it comes");
    }
    const auto delay = crash_retry_delay(window.retries);
    ++window.retries;
    window.retry = m_backend.start_timer(delay, [this, name = std::string(label)] {
        Window* window = find(name);
        if (!window)
            return;
        window->retry = 0;
        if (!window->recovering)
            return;
        window->load_asked = m_backend.now();
        window->load_failed = false;
        m_documents.shell_loads(name, window->address);
        m_backend.load(name, window->address);
    });
}

void Session::stop_retrying(Window& window) {
    // Whatever stops the retries (a commit, an address of its own, the end of the window) also
    // ends the wait of a page that spent its reloads.
    for (SessionBackend::TimerId* timer : {&window.retry, &window.budget_wait}) {
        if (*timer) {
            m_backend.cancel_timer(*timer);
            *timer = 0;
        }
    }
}

} // namespace ws::core
