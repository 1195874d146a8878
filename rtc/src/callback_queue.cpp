#include "callback_queue.hpp"

#include "log.hpp"
#include "thread_start.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace rtc::impl {

struct CallbackQueue::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool exited = false;
    std::thread thread;
    std::thread::id threadId;
};

CallbackQueue::CallbackQueue() : mState(std::make_shared<State>()) {
    std::shared_ptr<State> st = mState;  // the thread keeps the state alive
    std::lock_guard<std::mutex> lock(st->mutex);
    st->thread = startThread("rtc-callbacks", "callback thread", [st] {
        std::unique_lock<std::mutex> lock(st->mutex);
        for (;;) {
            st->cv.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
            if (st->stopping) {
                st->exited = true;
                st->cv.notify_all();
                return;
            }
            auto cb = std::move(st->queue.front());
            st->queue.pop_front();
            lock.unlock();  // no lock of ours while user code runs
            try {
                cb();
            } catch (const std::exception& e) {
                logError(std::string("callback threw: ") + e.what());
            } catch (...) {
                logError("callback threw");
            }
            cb = nullptr;  // release captures before taking the lock again
            lock.lock();
        }
    });
    st->threadId = st->thread.get_id();
}

CallbackQueue::~CallbackQueue() { stop(); }

bool CallbackQueue::onQueueThread() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->threadId == std::this_thread::get_id();
}

void CallbackQueue::post(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->stopping) return;
        mState->queue.push_back(std::move(callback));
    }
    mState->cv.notify_one();
}

void CallbackQueue::stop() {
    std::thread t;
    std::deque<std::function<void()>> dropped;
    bool self = false;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->stopping = true;
        dropped.swap(mState->queue);
        self = mState->threadId == std::this_thread::get_id();
        if (mState->thread.joinable()) t = std::move(mState->thread);
    }
    mState->cv.notify_all();
    dropped.clear();  // captured objects die outside our lock
    if (t.joinable()) {
        if (self) t.detach();  // we are the callback in flight; the thread ends after it
        else t.join();
    }
    if (!self) {
        // A concurrent stop() may own the join: wait for the thread's end all the same.
        std::unique_lock<std::mutex> lock(mState->mutex);
        mState->cv.wait(lock, [&] { return mState->exited; });
    }
}

}  // namespace rtc::impl
