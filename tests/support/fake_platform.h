// A backend that records what the core asks of it, holds main-loop tasks for the test and keeps
// a clock the test moves on.
#pragma once

#include "core/session.h"

#include <condition_variable>
#include <deque>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ws::test {

// The test thread plays the main thread: it runs the queued tasks with run_until(), so every
// method but post_to_main() and signal() is called on that thread and needs no lock.
class FakePlatform : public core::SessionBackend {
public:
    struct Change {
        std::string label;
        core::WindowChange change;
        core::WindowChangeArgs args;
    };
    struct Question {
        std::string parent;
        core::QuestionDialog dialog;
        std::uint64_t document = 0;
    };
    struct Delivery {
        std::string label;
        std::string event_json;
        std::uint64_t document = 0;
    };
    struct Opening {
        std::string address;
        std::optional<std::string> program;
    };
    struct Load {
        std::string label;
        std::string address;
        bool operator==(const Load&) const = default;
    };
    struct Script {
        std::string label;
        std::string text;
        bool operator==(const Script&) const = default;
    };

    // Live windows, and the failure texts the platform answers with when set.
    std::set<std::string, std::less<>> windows;
    std::optional<std::string> create_failure;
    std::optional<std::string> notify_failure;
    std::vector<std::function<void()>> notification_clicks; // one per posted notification
    nlohmann::json query_answer = nullptr;
    bool ask_answer = true;
    // When false, questions stay open: the test answers them through open_questions.
    bool answer_at_once = true;
    std::vector<std::function<void(bool)>> open_questions;
    std::vector<std::string> closed_questions;
    std::optional<std::string> clipboard;

    std::vector<WindowDescription> created;
    std::vector<std::pair<std::string, core::WindowQuery>> queries;
    std::vector<Change> changes;
    std::vector<Delivery> deliveries;
    std::vector<Question> questions;
    std::vector<core::Notification> notifications;
    std::vector<Opening> openings;
    std::vector<int> exit_codes;
    int clipboard_writes = 0;
    std::vector<Load> loads;
    std::vector<std::string> reloads;
    std::vector<std::optional<std::string>> reloaded_instead; // what each reload loads instead
    std::vector<std::string> stops;
    // The view verbs, in order, as "verb label address".
    std::vector<std::string> view_verbs;
    std::vector<std::string> ended; // windows whose web process was ended
    std::vector<Script> scripts;
    int quits = 0;
    std::chrono::milliseconds clock{0};

    // True while nothing has been asked of the platform that changes anything.
    bool untouched() const {
        return created.empty() && changes.empty() && deliveries.empty() && questions.empty() &&
               notifications.empty() && openings.empty() && exit_codes.empty() &&
               clipboard_writes == 0;
    }

    // Runs main-loop tasks as they come until `done` holds; `done` is read under the lock
    // that signal() takes, so a worker's change is seen.
    void run_until(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return done() || !m_main.empty(); });
            if (done())
                return;
            auto task = std::move(m_main.front());
            m_main.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Runs the main-loop tasks that are queued, and those they queue, until none is left.
    void run_pending() {
        std::unique_lock lock(m_mutex);
        while (!m_main.empty()) {
            auto task = std::move(m_main.front());
            m_main.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Forgets what has been asked of the platform so far, so that untouched() holds again.
    void forget_requests() {
        created.clear();
        queries.clear();
        changes.clear();
        deliveries.clear();
        questions.clear();
        closed_questions.clear();
        notifications.clear();
        openings.clear();
        exit_codes.clear();
        clipboard_writes = 0;
        loads.clear();
        reloads.clear();
        stops.clear();
        scripts.clear();
    }

    // Makes a change that run_until() waits for, from any thread.
    void signal(const std::function<void()>& change) {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_wake.notify_all();
    }

    void post_to_main(std::function<void()> task) override {
        {
            std::lock_guard lock(m_mutex);
            m_main.push_back(std::move(task));
        }
        m_wake.notify_all();
    }

    bool window_exists(std::string_view label) const override {
        return windows.find(label) != windows.end();
    }

    std::size_t window_count() const override { return windows.size(); }

    Status create_window(const WindowDescription& description) override {
        if (create_failure)
            return error(*create_failure);
        created.push_back(description);
        windows.insert(description.label);
        return {};
    }

    Result<nlohmann::json> query_window(std::string_view label, core::WindowQuery query) override {
        queries.emplace_back(std::string(label), query);
        return query_answer;
    }

    Status change_window(std::string_view label, core::WindowChange change,
                         const core::WindowChangeArgs& args) override {
        changes.push_back(Change{std::string(label), change, args});
        return {};
    }

    Status evaluate_script(std::string_view label, std::string script) override {
        scripts.push_back(Script{std::string(label), std::move(script)});
        return {};
    }

    void deliver_event(std::string_view label, std::uint64_t document,
                       const std::string& event_json) override {
        deliveries.push_back(Delivery{std::string(label), event_json, document});
    }

    Status clipboard_write_text(const std::string& text) override {
        ++clipboard_writes;
        clipboard = text;
        return {};
    }

    void clipboard_read_text(std::function<void(std::optional<std::string>)> done) override {
        done(clipboard);
    }

    void ask(std::string_view parent_label, std::uint64_t document,
             const core::QuestionDialog& dialog, std::function<void(bool)> done) override {
        questions.push_back(Question{std::string(parent_label), dialog, document});
        if (answer_at_once)
            done(ask_answer);
        else
            open_questions.push_back(std::move(done));
    }
    void close_questions(std::string_view label) override { closed_questions.emplace_back(label); }

    void notify(const core::Notification& notification, std::function<void(Status)> done,
                std::function<void()> clicked) override {
        if (notify_failure) {
            done(error(*notify_failure));
            return;
        }
        notifications.push_back(notification);
        notification_clicks.push_back(std::move(clicked));
        done({});
    }

    Status open_address(const std::string& address,
                        const std::optional<std::string>& program) override {
        openings.push_back(Opening{address, program});
        return {};
    }

    // Records the status; the test goes on, which a real process would not.
    void exit_process(int code) override { exit_codes.push_back(code); }

    void load(std::string_view label, const std::string& address) override {
        loads.push_back(Load{std::string(label), address});
    }
    void reload(std::string_view label, const std::optional<std::string>& instead) override {
        reloads.emplace_back(label);
        reloaded_instead.push_back(instead);
    }
    void stop_loading(std::string_view label) override { stops.emplace_back(label); }
    void open_own_view(std::string_view label, const std::string& address) override {
        view_verbs.push_back("own " + std::string(label) + " " + address);
    }
    void return_to_kept_view(std::string_view label, const std::string& address) override {
        view_verbs.push_back("back " + std::string(label) + " " + address);
    }
    void drop_kept_view(std::string_view label) override {
        view_verbs.push_back("drop " + std::string(label));
    }
    void open_fresh_view(std::string_view label, const std::string& address,
                         const std::optional<std::string>& peer) override {
        view_verbs.push_back("fresh " + std::string(label) + " " + address + " beside " +
                             peer.value_or("none"));
    }
    void end_web_process(std::string_view label) override { ended.emplace_back(label); }
    void quit() override { ++quits; }
    std::chrono::milliseconds now() const override { return clock; }
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fire) override {
        m_timers.emplace(++m_last_timer, Timer{clock + delay, std::move(fire)});
        return m_last_timer;
    }
    void cancel_timer(TimerId timer) override { m_timers.erase(timer); }
    std::size_t pending_timers() const { return m_timers.size(); }

    // Moves the clock on, firing the timers that come due on the way in the order they do.
    void advance(std::chrono::milliseconds by) {
        const auto until = clock + by;
        for (;;) {
            auto next = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->second.due <= until && (next == m_timers.end() || it->second.due < next->second.due))
                    next = it;
            }
            if (next == m_timers.end())
                break;
            clock = next->second.due;
            auto fire = std::move(next->second.fire);
            m_timers.erase(next);
            fire();
        }
        clock = until;
    }

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> fire;
    };
    std::map<TimerId, Timer> m_timers;
    TimerId m_last_timer = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_main;
};

} // namespace ws::test
