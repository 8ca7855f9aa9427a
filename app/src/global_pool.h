// Tasks on the application's global thread pool.
#pragma once

#include <functional>
#include <vector>

class QObject;

// Starts the task on QThreadPool::globalInstance(). The hand-over is also
// ordered through a standard mutex: Qt's pool hands tasks over under futexes
// that ThreadSanitizer cannot see, so without it everything the caller wrote
// before starting the task would look like a race to the task.
// When a library calls exit within the task, its thread waits there until
// the process has ended and never returns to the task: ifInExit then runs on
// that thread in place of the task's rest, so that whoever waits for the task
// goes on (the task's own ending, without its results).
void startOnGlobalPool(std::function<void()> task, std::function<void()> ifInExit = {});

// Waits until every task of the global pool has ended. What a task did
// before it last handed something over (a start, a post) is then ordered
// before the caller's next step for ThreadSanitizer as well.
void waitForGlobalPool();
// Waits until every task that startOnGlobalPool started has ended, or its
// thread waits in exit; joins no thread (a pool thread that called exit,
// idle or in a task, never ends).
void waitForGlobalPoolTasks();
// The caller waits in exit from now on and never returns: the task it runs,
// if any, counts as ended, after its ifInExit has run.
void leaveGlobalPoolTaskForExit();

// Runs the jobs on the global pool and returns the sum of their results,
// collected in start order. A job that no pool thread has taken yet when its
// turn comes runs in the waiting thread: the caller may itself be a pool task,
// and must never wait for pool threads that tasks like it occupy. A job whose
// thread waits in exit gives -1.
int runOnPoolInOrder(std::vector<std::function<int()>> jobs);

// Hands functions from tasks on other threads to a receiver's thread while the
// receiver lives: its destructor closes the mailbox, after which posts are
// dropped; what was posted but has not run yet goes with the receiver. The
// hand-over is ordered for ThreadSanitizer like startOnGlobalPool's.
class Mailbox {
public:
    explicit Mailbox(QObject* receiver) : receiver_(receiver) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // In the receiver's thread, before the receiver goes.
    void close();
    // From any thread: runs the function in the receiver's thread (queued,
    // in the order posted). False when closed.
    bool post(std::function<void()> function);

private:
    QObject* receiver_;  // under the hand-over lock
};
