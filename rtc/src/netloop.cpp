#include "netloop.hpp"

#include "libnice_log.hpp"
#include "log.hpp"
#include "thread_start.hpp"

#include <glib.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace rtc::impl {

struct NetLoop::State {
    LibniceLogRoute logRoute;  // first: removed after everything below is gone
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool drainScheduled = false;
    bool stopped = false;
    bool ending = false;   // past its closes: it ends at once and can no longer be taken over
    struct CloseHold {
        State* state;
        std::function<void()> done;
    };
    std::list<CloseHold> closeHolds;  // stable addresses: a hold's token is its element
    std::thread::id threadId;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);  // also frees sources that never ran
    }

    // Runs on the loop thread; the thread's own reference keeps the state alive.
    static gboolean drain(gpointer p) {
        auto* st = static_cast<State*>(p);
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(st->mutex);
                if (st->tasks.empty()) {
                    st->drainScheduled = false;
                    return G_SOURCE_REMOVE;
                }
                task = std::move(st->tasks.front());
                st->tasks.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                logError(std::string("network thread task failed: ") + e.what());
            } catch (...) {
                logError("network thread task failed");
            }
        }
    }

    size_t holds() {
        std::lock_guard<std::mutex> lock(mutex);
        return closeHolds.size();
    }

    // At the very end: what waited for a close that did not finish runs now.
    void endHolds() {
        std::list<CloseHold> rest;
        {
            std::lock_guard<std::mutex> lock(mutex);
            rest.swap(closeHolds);
        }
        for (auto& h : rest) runDone(h.done);
    }

    static void runDone(std::function<void()>& done) {
        if (!done) return;
        try {
            done();
        } catch (const std::exception& e) {
            logError(std::string("network thread task failed: ") + e.what());
        }
        done = nullptr;
    }

    bool isStopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }

    // After the loop was told to stop: runs on until every asynchronous close has
    // finished, the close time-out has passed or a new user has taken the loop over.
    void lingerForCloses() {
        if (holds() == 0) return;
        const gint64 deadline = g_get_monotonic_time() + gint64(kCloseTimeoutMs) * 1000;
        GSource* wake = g_timeout_source_new(kCloseTimeoutMs);  // ends the wait below in time
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        while (holds() > 0 && isStopped() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
        if (holds() > 0 && isStopped()) logWarning("ICE: close did not finish within the close time-out");
    }

    // The loop runs until stopped, and again whenever a new user takes it over while it
    // is still closing (`stopped` cleared again). A stop made before the loop runs is
    // seen here; one made later quits it through its own source.
    void run() {
        g_main_context_push_thread_default(context);
        for (;;) {
            if (!isStopped()) g_main_loop_run(loop);
            std::deque<std::function<void()>> rest;
            {
                std::lock_guard<std::mutex> l(mutex);
                if (!stopped) continue;  // taken over
                rest.swap(tasks);
            }
            rest.clear();  // work posted too late is dropped, outside our lock
            lingerForCloses();
            std::lock_guard<std::mutex> l(mutex);
            if (!stopped) continue;  // taken over while closing
            ending = true;
            break;
        }
        // Sources already due still run once, on this thread, so that they free what
        // they hold (a cancelled host-name look-up reports here); nothing waits for more.
        for (int i = 0; i < 64 && g_main_context_iteration(context, FALSE); ++i) {
        }
        endHolds();  // nothing reports here any more
        g_main_context_pop_thread_default(context);
    }
};

namespace {

std::mutex gLoopMutex;
std::weak_ptr<NetLoop> gLoop;

// A loop thread that no user waited for: still closing, or let go on its own thread.
// At most one: a loop that is still closing is taken over by the next user (one
// network thread at a time, as GLib's own workers and thread checkers expect).
struct Lingering {
    std::thread thread;
    std::shared_ptr<NetLoop::State> state;
};

struct LingeringLoops {
    std::vector<Lingering> loops;  // under gLoopMutex

    // Made on first use, after OpenSSL has set up its own clean-up at exit: ours then
    // runs first, and no thread of ours is left using OpenSSL while it tears down (a
    // network thread ending after it freed its per-thread state twice, or leaked it).
    // An empty set of options returns before OpenSSL registers its clean-up: the error
    // strings, which OpenSSL's TLS loads anyway, make it register.
    LingeringLoops() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

    // gLoopMutex held. Hands back a loop that can still be taken over and joins the
    // ones past their closes (they end at once).
    std::optional<Lingering> takeOver() {
        std::optional<Lingering> out;
        for (auto it = loops.begin(); it != loops.end();) {
            bool revivable = false, ending;
            {
                std::lock_guard<std::mutex> l(it->state->mutex);
                ending = it->state->ending;
                if (!ending && !out) {
                    revivable = true;
                    it->state->stopped = false;
                }
            }
            if (revivable) {
                g_main_context_wakeup(it->state->context);
                out = std::move(*it);
                it = loops.erase(it);
            } else if (ending) {
                it->thread.join();
                it = loops.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // At unload: each one ends within the close time-out.
    ~LingeringLoops() {
        std::vector<Lingering> rest;
        {
            std::lock_guard<std::mutex> lock(gLoopMutex);
            rest.swap(loops);
        }
        for (auto& l : rest)
            if (l.thread.joinable()) l.thread.join();
    }
};

// gLoopMutex held. Destroyed before gLoopMutex (made later).
LingeringLoops& lingering() {
    static LingeringLoops loops;
    return loops;
}

}  // namespace

std::shared_ptr<NetLoop> NetLoop::acquire() {
    std::lock_guard<std::mutex> lock(gLoopMutex);
    if (auto loop = gLoop.lock()) return loop;
    std::shared_ptr<NetLoop> loop;
    if (auto stopping = lingering().takeOver()) loop.reset(new NetLoop(std::move(stopping->state), std::move(stopping->thread)));
    else loop.reset(new NetLoop);
    gLoop = loop;
    return loop;
}

NetLoop::NetLoop() : mState(std::make_shared<State>()) {
    std::shared_ptr<State> st = mState;
    std::lock_guard<std::mutex> lock(st->mutex);  // threadId is set before anyone asks
    mThread = startThread("rtc-network", "network thread", [st] { st->run(); });
    st->threadId = mThread.get_id();
}

NetLoop::NetLoop(std::shared_ptr<State> state, std::thread thread) : mState(std::move(state)), mThread(std::move(thread)) {}

NetLoop::~NetLoop() {
    bool closing;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->stopped = true;
        // Quit from inside the loop's own context: a g_main_loop_quit() made before the
        // thread has entered g_main_loop_run() is lost (run sets the loop running again)
        // and the join below would never return. A source waits for the loop instead.
        // Made under our lock, which its callback takes: the hand-over of the source to
        // the loop thread is then visible to thread checkers, not only to GLib.
        GSource* src = g_idle_source_new();
        g_source_set_priority(src, G_PRIORITY_HIGH);
        g_source_set_callback(
            src,
            [](gpointer p) -> gboolean {
                auto* st = static_cast<State*>(p);  // alive: the loop thread holds it
                std::lock_guard<std::mutex> l(st->mutex);
                // Not when a new user has taken the loop over since (it runs on).
                if (st->stopped) g_main_loop_quit(st->loop);
                return G_SOURCE_REMOVE;
            },
            mState.get(), nullptr);
        g_source_attach(src, mState->context);
        g_source_unref(src);
        closing = !mState->closeHolds.empty();
    }
    if (!mThread.joinable()) return;
    if (closing || mThread.get_id() == std::this_thread::get_id()) {
        // Ends after this task or after its closes; whoever lets go never waits for
        // the network.
        std::lock_guard<std::mutex> lock(gLoopMutex);
        lingering().loops.push_back({std::move(mThread), mState});
    } else {
        mThread.join();
    }
}

GMainContext* NetLoop::context() const { return mState->context; }

bool NetLoop::onLoopThread() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->threadId == std::this_thread::get_id();
}

void NetLoop::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->stopped) return;
    mState->tasks.push_back(std::move(task));
    if (mState->drainScheduled) return;
    mState->drainScheduled = true;
    // Attached under our lock, which drain() takes before its source goes: see ~NetLoop.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, &State::drain, mState.get(), nullptr);
    g_source_attach(src, mState->context);
    g_source_unref(src);
}

void NetLoop::runSync(const std::function<void()>& task) {
    if (onLoopThread()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    post([&] {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();  // under the lock: the waiter's cv dies as soon as it sees `done`
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

namespace {
struct TimerData {
    std::function<void()> task;
};
}  // namespace

unsigned NetLoop::addTimer(unsigned ms, std::function<void()> task) {
    GSource* src = g_timeout_source_new(ms);
    auto* data = new TimerData{std::move(task)};
    g_source_set_callback(
        src,
        [](gpointer d) -> gboolean {
            auto* td = static_cast<TimerData*>(d);
            auto fn = std::move(td->task);  // the source is removed after this call
            if (fn) {
                try {
                    fn();
                } catch (const std::exception& e) {
                    logError(std::string("timer task failed: ") + e.what());
                }
            }
            return G_SOURCE_REMOVE;
        },
        data, [](gpointer d) { delete static_cast<TimerData*>(d); });
    unsigned id = g_source_attach(src, mState->context);
    g_source_unref(src);
    return id;
}

void* NetLoop::takeCloseHold(std::function<void()> done) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->closeHolds.push_back({mState.get(), std::move(done)});
    return &mState->closeHolds.back();  // valid until released or the loop's end, where nothing reports
}

void NetLoop::releaseCloseHold(void* token) {
    auto* hold = static_cast<State::CloseHold*>(token);
    State* st = hold->state;
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        done = std::move(hold->done);
        st->closeHolds.remove_if([hold](const State::CloseHold& h) { return &h == hold; });
    }
    State::runDone(done);  // outside our lock
}

void NetLoop::cancelTimer(unsigned& id) {
    if (id == 0) return;
    if (GSource* src = g_main_context_find_source_by_id(mState->context, id)) g_source_destroy(src);
    id = 0;
}

}  // namespace rtc::impl
