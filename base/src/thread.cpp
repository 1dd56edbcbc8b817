/*
 * Starts named pthreads with a chosen stack size and wraps each handle in a move-only Thread that
 * must be joined or detached exactly once. The name and body travel to the new thread in a heap
 * StartRecord, whose ownership passes to thread_entry only once pthread_create succeeds. Misuse,
 * such as dropping or overwriting a joinable thread, and failures of join, detach or the stack
 * setting end the process through fatal.
 */
#include "zarvi/base/thread.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "zarvi/base/fatal.hpp"

namespace zarvi::base {
namespace {

// Linux thread names hold 15 characters plus the terminating null.
constexpr std::size_t kMaxThreadName = 15;

struct StartRecord {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* raw) {
    // Takes ownership of the record, so it is freed once body returns.
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(raw));
    pthread_setname_np(pthread_self(), record->name.c_str());
    record->body();
    return nullptr;
}

}  // namespace

// The moved-from thread is left not joinable, so its destructor does not fail.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) fatal("a joinable thread was overwritten");
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) fatal("a thread was dropped without being joined or detached");
}

void Thread::join() {
    if (!joinable_) fatal("join of a thread that is not joinable");
    joinable_ = false;
    if (const int rc = pthread_join(handle_, nullptr); rc != 0)
        fatal(std::string("pthread_join: ") + std::strerror(rc));
}

void Thread::detach() {
    if (!joinable_) fatal("detach of a thread that is not joinable");
    joinable_ = false;
    if (const int rc = pthread_detach(handle_); rc != 0) fatal(std::string("pthread_detach: ") + std::strerror(rc));
}

Result<Thread> try_spawn_thread(std::string_view name, std::function<void()> body, std::size_t stack_size) {
    if (name.size() > kMaxThreadName) fatal("thread name longer than 15 characters: " + std::string(name));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const int rc = pthread_attr_setstacksize(&attributes, stack_size); rc != 0)
        fatal(std::string("pthread_attr_setstacksize: ") + std::strerror(rc));
    auto record = std::make_unique<StartRecord>(StartRecord{std::string(name), std::move(body)});
    Thread thread;
    const int rc = pthread_create(&thread.handle_, &attributes, thread_entry, record.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) return fail(system_error_text(rc));
    // Released only after success: on failure the unique_ptr still owns and frees the record,
    // since no thread will.
    record.release();
    thread.joinable_ = true;
    return thread;
}

Thread spawn_thread(std::string_view name, std::function<void()> body, std::size_t stack_size) {
    auto thread = try_spawn_thread(name, std::move(body), stack_size);
    if (!thread) fatal("failed to spawn thread " + std::string(name) + ": " + thread.error().to_string());
    return std::move(*thread);
}

std::string current_thread_name() {
    char name[kMaxThreadName + 1] = {};
    // A failed query and an empty name both read as unnamed.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

}  // namespace zarvi::base
