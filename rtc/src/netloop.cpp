#include "netloop.hpp"

#include "log.hpp"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace rtc::impl {

struct NetLoop::State {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool drainScheduled = false;
    bool stopped = false;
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
};

namespace {

std::mutex gLoopMutex;
std::weak_ptr<NetLoop> gLoop;

void routeLibniceWarnings() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler(
            "libnice", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                logWarning(std::string("libnice: ") + (message ? message : ""));
            },
            nullptr);
    });
}

}  // namespace

std::shared_ptr<NetLoop> NetLoop::acquire() {
    std::lock_guard<std::mutex> lock(gLoopMutex);
    if (auto loop = gLoop.lock()) return loop;
    std::shared_ptr<NetLoop> loop(new NetLoop);
    gLoop = loop;
    return loop;
}

NetLoop::NetLoop() : mState(std::make_shared<State>()) {
    routeLibniceWarnings();
    std::shared_ptr<State> st = mState;
    std::lock_guard<std::mutex> lock(st->mutex);  // threadId is set before anyone asks
    mThread = std::thread([st] {
        g_main_context_push_thread_default(st->context);
        g_main_loop_run(st->loop);
        std::deque<std::function<void()>> rest;
        {
            std::lock_guard<std::mutex> l(st->mutex);
            rest.swap(st->tasks);
        }
        rest.clear();  // work posted too late is dropped, outside our lock
        // Sources already due still run once, on this thread, so that they free what
        // they hold (a cancelled host-name look-up reports here); nothing waits for more.
        for (int i = 0; i < 64 && g_main_context_iteration(st->context, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(st->context);
    });
    st->threadId = mThread.get_id();
}

NetLoop::~NetLoop() {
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
                {
                    std::lock_guard<std::mutex> l(st->mutex);
                }
                g_main_loop_quit(st->loop);
                return G_SOURCE_REMOVE;
            },
            mState.get(), nullptr);
        g_source_attach(src, mState->context);
        g_source_unref(src);
    }
    if (mThread.get_id() == std::this_thread::get_id()) mThread.detach();  // ends after this task
    else if (mThread.joinable()) mThread.join();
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

void NetLoop::cancelTimer(unsigned& id) {
    if (id == 0) return;
    if (GSource* src = g_main_context_find_source_by_id(mState->context, id)) g_source_destroy(src);
    id = 0;
}

}  // namespace rtc::impl
