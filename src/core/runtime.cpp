#include "core/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace vesk::core {

namespace asio = boost::asio;

namespace {
const Logger logger{"core::runtime"};

constexpr std::size_t max_blocking_threads = 512;
constexpr auto idle_thread_lifetime = std::chrono::seconds(10);

// A thread starts in the network namespace of the thread that started it. A worker started
// for a caller that had moved into a namespace of its own would run every later job there
// (name look-ups, interface lists, child programs), long after that caller is gone: so each
// worker first joins the process's namespace, the one its first thread runs in.
void join_process_network_namespace() {
    struct stat own {};
    struct stat process {};
    if (::stat("/proc/thread-self/ns/net", &own) != 0 ||
        ::stat("/proc/self/ns/net", &process) != 0) {
        return;
    }
    if (own.st_dev == process.st_dev && own.st_ino == process.st_ino) return;
    const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int joined = fd < 0 ? -1 : ::setns(fd, CLONE_NEWNET);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (joined != 0) {
        logger.warn("Blocking pool: a worker cannot join the process's network namespace: {}",
                    std::strerror(error));
    }
}
}  // namespace

void spawn(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task) {
    auto done = [name = std::move(name)](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) return;
            logger.error("Task {} failed: {}", name, e.what());
        } catch (const std::exception& e) {
            logger.error("Task {} failed: {}", name, e.what());
        } catch (...) {
            logger.error("Task {} failed with an unknown exception", name);
        }
    };
    asio::co_spawn(asio::make_strand(next_loop(executor)), std::move(task), std::move(done));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                   asio::awaitable<void> task) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(task) || sleep_for(limit));
    co_return outcome.index() == 0;
}

struct BlockingPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::map<std::thread::id, std::thread> workers;
    // The last worker that ended, joined by the next one that ends or at exit.
    std::thread retired;
    bool exiting = false;
    const pid_t process = ::getpid();

    void run() {
        join_process_network_namespace();
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            bool got = wake.wait_for(lock, idle_thread_lifetime, [this] { return !jobs.empty(); });
            if (!got && exiting) {
                // A thread that ends while the process exits races the exit's own clean-up
                // (library state per thread, the leak check): from here on none ends.
                wake.wait(lock, [this] { return !jobs.empty(); });
                got = true;
            }
            --idle;
            if (!got) {
                --threads;
                retire(lock);
                return;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    void retire(std::unique_lock<std::mutex>& lock) {
        auto self = workers.extract(std::this_thread::get_id());
        std::thread previous = std::exchange(retired, std::move(self.mapped()));
        lock.unlock();
        if (previous.joinable()) previous.join();
    }

    // At exit: the worker that is ending, if any, ends before the exit goes on.
    static void stop_retiring();
};

BlockingPool& BlockingPool::instance() {
    static BlockingPool pool;
    return pool;
}

BlockingPool::Impl* BlockingPool::impl() {
    // Never destroyed: workers still wait on it while the process exits.
    static Impl* impl = [] {
        auto* made = new Impl();
        // Exit handlers run newest first. OpenSSL's clean-up drops the per-thread state of
        // every thread that ends after it, and it is registered when the library is first set
        // up: set up here, before the pool's handler, it runs after that handler whichever the
        // process used first, so no worker ends once it has begun.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        std::atexit(&Impl::stop_retiring);
        return made;
    }();
    return impl;
}

void BlockingPool::Impl::stop_retiring() {
    Impl* p = BlockingPool::instance().impl();
    // A forked child has none of the workers, and the lock may have been held at the fork.
    if (::getpid() != p->process) return;
    std::thread last;
    {
        std::scoped_lock lock(p->mutex);
        p->exiting = true;
        last = std::move(p->retired);
    }
    if (last.joinable()) last.join();
}

bool BlockingPool::exiting() {
    Impl* p = impl();
    std::scoped_lock lock(p->mutex);
    return p->exiting;
}

void BlockingPool::submit(std::function<void()> job) {
    Impl* p = impl();
    std::unique_lock lock(p->mutex);
    p->jobs.push_back(std::move(job));
    if (p->idle >= p->jobs.size()) {
        p->wake.notify_one();
        return;
    }
    if (p->threads < max_blocking_threads) {
        ++p->threads;
        // The worker looks itself up only under the lock held here.
        std::thread worker([p] { p->run(); });
        const auto id = worker.get_id();
        p->workers.emplace(id, std::move(worker));
    }
    // Otherwise every thread is busy and the job waits its turn.
}

namespace {
// Ties a context's BlockingJobs to its shutdown. Services shut down newest first, so the
// scheduler, made with the context, still takes posted completions while this one waits.
class BlockingJobsService : public asio::execution_context::service {
public:
    using key_type = BlockingJobsService;
    static inline asio::execution_context::id id;

    explicit BlockingJobsService(asio::execution_context& context)
        : service(context), jobs(std::make_shared<BlockingJobs>()) {}

    std::shared_ptr<BlockingJobs> jobs;

private:
    void shutdown() override { jobs->close(); }
};
}  // namespace

std::shared_ptr<BlockingJobs> BlockingJobs::of(asio::execution_context& context) {
    return asio::use_service<BlockingJobsService>(context).jobs;
}

void BlockingJobs::start() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void BlockingJobs::finish(const std::function<void()>& deliver,
                          const std::function<void()>& abandon) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        abandon();
    } else {
        deliver();
    }
    --running_;
    idle_.notify_all();
}

void BlockingJobs::close() {
    std::unique_lock lock(mutex_);
    if (!idle_.wait_for(lock, shutdown_patience, [this] { return running_ == 0; })) {
        logger.warn("Shutdown left {} blocking job(s) running", running_);
    }
    closed_ = true;
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// A Runtime's loops, for next_loop(); each loop holds it as a service.
struct detail::LoopSpread {
    std::vector<asio::io_context*> loops;
    std::atomic<std::size_t> turn{0};

    asio::any_io_executor next() {
        const std::size_t at = turn.fetch_add(1, std::memory_order_relaxed) % loops.size();
        return loops[at]->get_executor();
    }
};

// Run by its one thread only, which the hint tells the scheduler: what that thread posts to
// its own loop is queued without a lock, and finishing a handler wakes no one.
class Runtime::Loop : public asio::io_context {
public:
    Loop() : io_context(1) {}
    // Ends every handler, socket operation and timer wait this loop holds; its services stay
    // until the loop is freed, so what is dropped later still finds them.
    using io_context::shutdown;
};

namespace {
class SpreadService : public asio::execution_context::service {
public:
    using key_type = SpreadService;
    static inline asio::execution_context::id id;

    explicit SpreadService(asio::execution_context& context,
                           std::shared_ptr<detail::LoopSpread> loops = nullptr)
        : service(context), spread(std::move(loops)) {}

    const std::shared_ptr<detail::LoopSpread> spread;

private:
    void shutdown() override {}
};
}  // namespace

asio::any_io_executor next_loop(const asio::any_io_executor& executor) {
    // A strand, or an executor with other properties, is kept: its user wants work to go there.
    if (executor.target<asio::io_context::executor_type>() == nullptr) return executor;
    auto& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<SpreadService>(context)) return executor;
    return asio::use_service<SpreadService>(context).spread->next();
}

Runtime::Runtime(unsigned threads) : spread_(std::make_shared<detail::LoopSpread>()) {
    const unsigned count = std::max(1u, threads);
    loops_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        spread_->loops.push_back(loops_.back().get());
    }
    for (auto& loop : loops_) asio::make_service<SpreadService>(*loop, spread_);
    threads_.reserve(count);
    for (auto& loop : loops_) {
        threads_.emplace_back([loop = loop.get()] {
            auto work = asio::make_work_guard(*loop);
            loop->run();
        });
    }
}

Runtime::~Runtime() {
    stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // Twice: what one loop's shut-down dropped may have posted to a loop already shut down.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& loop : loops_) loop->shutdown();
    }
    loops_.clear();
}

asio::io_context& Runtime::context() { return *loops_.front(); }

asio::any_io_executor Runtime::executor() { return loops_.front()->get_executor(); }

void Runtime::stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace vesk::core
