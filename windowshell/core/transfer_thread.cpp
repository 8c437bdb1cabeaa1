#include "core/transfer_thread.h"

#include "core/heap_trim.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace ws::core::http {
namespace {

void run_guarded(const std::function<void()>& task) {
    // An escaping exception would end the process through std::terminate; the tasks catch
    // their own, so this is the last line only.
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "transfer task failed\n");
    }
}

// A source that is dispatched once each time it is made ready, from whichever thread.
GSourceFuncs wake_funcs = {
    nullptr,
    nullptr,
    [](GSource* source, GSourceFunc callback, gpointer data) -> gboolean {
        g_source_set_ready_time(source, -1);
        return callback ? callback(data) : G_SOURCE_CONTINUE;
    },
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

TransferThread::TransferThread(std::size_t body_budget) : m_budget(body_budget) {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    // One source, made once, carries every wake-up: posting makes it ready rather than making
    // and attaching a source of its own on the caller's thread.
    m_wake = g_source_new(&wake_funcs, sizeof(GSource));
    g_source_set_priority(m_wake, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        m_wake,
        [](gpointer self) -> gboolean {
            static_cast<TransferThread*>(self)->drain_posted();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_set_ready_time(m_wake, -1);
    g_source_attach(m_wake, m_context);
    m_thread = std::thread([this] { run(); });
}

TransferThread::~TransferThread() {
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
    }
    // The loop ends once everything posted has run and the last transfer has ended.
    post([] {});
    m_thread.join();
    g_source_destroy(m_wake);
    g_source_unref(m_wake);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void TransferThread::run() {
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    // Lets the sessions' last clean-ups, which they queue on the context, run.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_context);
}

void TransferThread::post(std::function<void()> task) {
    std::vector<std::function<void()>> tasks;
    tasks.push_back(std::move(task));
    post_all(std::move(tasks));
}

void TransferThread::post_all(std::vector<std::function<void()>> tasks) {
    bool queue_drain = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto& task : tasks)
            m_posted.push_back(std::move(task));
        queue_drain = !std::exchange(m_drain_queued, true);
    }
    // One drain runs every task posted since, so a burst of requests costs one wake-up.
    if (queue_drain)
        g_source_set_ready_time(m_wake, 0);
}

void TransferThread::drain_posted() {
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty()) {
                m_drain_queued = false;
                break;
            }
            tasks.swap(m_posted);
        }
        for (auto& task : tasks)
            run_guarded(task);
    }
    settle();
}

void TransferThread::settle() {
    std::lock_guard lock(m_mutex);
    if (m_running != 0 || !m_posted.empty() || m_drain_queued)
        return;
    m_idle.notify_all();
    if (m_stopping)
        g_main_loop_quit(m_loop);
}

void TransferThread::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0 && m_posted.empty() && !m_drain_queued; });
}

void TransferThread::admit(std::function<void()> start) {
    {
        // Counted as under way while it waits, so that waiting for idle waits for it too.
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    m_admissions.push_back(std::move(start));
    admit_waiting();
}

void TransferThread::admit_waiting() {
    // A start that is refused makes no transfer, so the next may go at once; one that begins a
    // transfer from inside this loop does not start the loop again.
    if (m_admitting)
        return;
    m_admitting = true;
    while (!m_admissions.empty() && m_under_way.size() < max_transfers) {
        std::function<void()> start = std::move(m_admissions.front());
        m_admissions.pop_front();
        run_guarded(start);
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    m_admitting = false;
    settle();
}

std::uint64_t TransferThread::transfer_began() {
    {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    const std::uint64_t transfer = m_next_transfer++;
    m_under_way.push_back(transfer);
    m_peak_under_way = std::max(m_peak_under_way, m_under_way.size());
    return transfer;
}

void TransferThread::transfer_ended(std::uint64_t transfer) {
    std::erase(m_under_way, transfer);
    stop_waiting(transfer);
    // The oldest may have changed, and the oldest always reads on.
    wake_waiters();
    // Large bodies leave the allocator's arenas holding free pages, and many transfers at once
    // leave as many idle connections: once the transfers have gone quiet after a burst, the
    // connections go (from the context, not from inside the exchange that ended) and the heap
    // gives the pages back.
    if (m_under_way.empty() &&
        (m_peak_held >= trim_after_bytes || m_peak_under_way >= burst_transfers)) {
        m_peak_held = 0;
        m_peak_under_way = 0;
        resume_later([this] {
            if (m_under_way.empty() && m_after_burst)
                m_after_burst();
            trim_heap_soon();
        });
    }
    {
        std::lock_guard lock(m_mutex);
        --m_running;
    }
    if (!m_admissions.empty())
        resume_later([this] { admit_waiting(); });
    settle();
}

bool TransferThread::take(std::uint64_t transfer, std::size_t bytes,
                          std::function<void()> resume) {
    const bool oldest = !m_under_way.empty() && m_under_way.front() == transfer;
    if (oldest || (m_waiting.empty() && m_held + bytes <= m_budget)) {
        m_held += bytes;
        m_peak_held = std::max(m_peak_held, m_held);
        return true;
    }
    m_waiting.push_back(Waiter{transfer, bytes, std::move(resume)});
    return false;
}

void TransferThread::stop_waiting(std::uint64_t transfer) {
    std::erase_if(m_waiting, [&](const Waiter& w) { return w.transfer == transfer; });
}

void TransferThread::give_back(std::size_t bytes) {
    m_held -= std::min(bytes, m_held);
    wake_waiters();
}

void TransferThread::resume_later(std::function<void()> resume) {
    auto* task = new std::function<void()>(std::move(resume));
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            run_guarded(*static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, m_context);
    g_source_unref(source);
}

void TransferThread::wake_waiters() {
    // In the order they asked, so that no transfer is passed over for ever; the oldest transfer
    // under way goes whatever the budget, even from behind younger ones. Each resumes from the
    // context, not from inside the call that freed the bytes.
    const std::uint64_t oldest = m_under_way.empty() ? 0 : m_under_way.front();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const bool first = it == m_waiting.begin();
        if (it->transfer != oldest && !(first && m_held + it->bytes <= m_budget)) {
            ++it;
            continue;
        }
        m_held += it->bytes;
        m_peak_held = std::max(m_peak_held, m_held);
        resume_later(std::move(it->resume));
        it = m_waiting.erase(it);
        if (!first)
            break;
    }
}

} // namespace ws::core::http
