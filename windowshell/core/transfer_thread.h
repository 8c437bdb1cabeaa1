// The one thread on which every HTTP transfer runs. It runs a main context of its own, so the
// program's main loop never waits on the network, and every request is an asynchronous
// exchange on it: a hundred requests in flight cost a hundred exchanges, not a hundred threads.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ws::core::http {

// Beyond this many transfers at once, further ones wait for one to end: it bounds the
// connections of every client's session together.
inline constexpr std::size_t max_transfers = 64;
// This many transfers under way at once count as a burst, as large bodies do: each connection
// they opened holds the TLS library's own copy of the system's trusted certificates (some
// 3.4 MiB) for as long as its session keeps it for the next request.
inline constexpr std::size_t burst_transfers = 8;

class TransferThread {
public:
    // `body_budget`: how many response bytes the transfers may hold at once, all together. A
    // transfer that would go beyond it stops reading (its server's connection waits) until
    // others have let go of theirs; the oldest transfer under way always reads on, so the
    // queue always moves.
    explicit TransferThread(std::size_t body_budget);
    // Lets every posted task and every transfer under way finish, then ends the thread.
    ~TransferThread();
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    // Runs `task` on the thread, in the order posted. Any thread.
    void post(std::function<void()> task);
    // The same for several tasks, at the cost of one wake-up of the thread.
    void post_all(std::vector<std::function<void()>> tasks);
    // Waits until nothing is posted and no transfer is under way. Any thread but this one.
    void wait_idle();

    // The rest is for the transfers themselves, on the thread.
    GMainContext* context() const { return m_context; }
    bool on_thread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Runs on the thread once the transfers have gone quiet after a burst, before the heap is
    // trimmed: what the burst left open (the sessions' idle connections) is let go there. Set
    // before the first transfer.
    void set_after_burst(std::function<void()> after) { m_after_burst = std::move(after); }

    // Runs `start` now, or once there is room for one more transfer, in the order asked.
    void admit(std::function<void()> start);

    // A transfer under way: the thread does not count as idle, and does not end, until it has
    // ended. Each gets a number that orders it among the others.
    std::uint64_t transfer_began();
    void transfer_ended(std::uint64_t transfer);

    // The body budget. `take` answers false when the bytes do not fit now; the transfer then
    // waits, and `resume` is called on the thread once they may fit.
    bool take(std::uint64_t transfer, std::size_t bytes, std::function<void()> resume);
    void give_back(std::size_t bytes);
    // A transfer that no longer waits for what it asked (it was stopped).
    void stop_waiting(std::uint64_t transfer);
    std::size_t held() const { return m_held; }

private:
    void run();
    void drain_posted();
    void wake_waiters();
    void resume_later(std::function<void()> resume);
    void settle();
    void admit_waiting();

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GSource* m_wake = nullptr; // made ready when tasks are posted; drains them on the thread

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_posted;
    bool m_drain_queued = false;
    std::size_t m_running = 0; // transfers under way, and those waiting to be admitted
    bool m_stopping = false;

    // On the thread only.
    std::uint64_t m_next_transfer = 1;
    std::deque<std::uint64_t> m_under_way; // in the order they began
    std::size_t m_budget;
    std::size_t m_held = 0;
    struct Waiter {
        std::uint64_t transfer;
        std::size_t bytes;
        std::function<void()> resume;
    };
    std::deque<Waiter> m_waiting;
    std::deque<std::function<void()>> m_admissions;
    bool m_admitting = false;
    std::size_t m_peak_held = 0;      // since the last trim
    std::size_t m_peak_under_way = 0; // since the last trim
    std::function<void()> m_after_burst;

    std::thread m_thread;
};

} // namespace ws::core::http
