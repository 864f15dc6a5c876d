#include "platform/log/console.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/log/logger.hpp"

namespace platform::log {
namespace {

// On a regular file concurrent writes do not interleave, so a batch goes
// out in one write however long it is; this only bounds a single call.
constexpr size_t kFileBatchLimit = size_t{1} << 20;

size_t BatchLimit(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return kFileBatchLimit;
  return kPipeAtomicWrite;
}

}  // namespace

std::string DropNoticeText(std::uint64_t dropped) {
  return fmt::format("{} console lines dropped: the console is not keeping up",
                     dropped);
}

Console::Console(int fd, ConsoleOptions options)
    : fd_(fd),
      options_(std::move(options)),
      batch_limit_(BatchLimit(fd)),
      writer_([this] { Run(); }) {}

// The writer sees stopping() and writes what is queued before it returns.
Console::~Console() = default;

void Console::Append(std::string_view entry) {
  pending_ += entry;
  pending_ends_.push_back(pending_.size());
  ++queued_;
}

bool Console::Stuck(std::chrono::steady_clock::time_point now) const {
  const std::int64_t started = write_started_.load(std::memory_order_acquire);
  return started != 0 &&
         now.time_since_epoch() - std::chrono::nanoseconds(started) >=
             options_.stuck_after;
}

void Console::Write(std::string_view entry, Keep keep) {
  bool wake = false;
  {
    std::unique_lock lock(writer_.mutex());
    const size_t limit =
        options_.capacity +
        (keep == Keep::kAlways ? options_.kept_reserve : size_t{0});
    auto fits = [&](size_t size) {
      return pending_.empty() || pending_.size() + size <= limit;
    };
    for (;;) {
      // Lines that were dropped are owed a notice, ahead of the next entry.
      std::string notice;
      if (dropped_ > 0 && options_.drop_notice) {
        notice = options_.drop_notice(dropped_);
      }
      if (fits(notice.size() + entry.size())) {
        if (!notice.empty()) Append(notice);
        dropped_ = 0;
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (Stuck(now) || writer_.stopping()) {
        ++dropped_;
        return;
      }
      // Behind, not stuck: the writer makes room as soon as its write
      // returns. Looked at again when the write in progress would count
      // as stuck.
      const std::int64_t started =
          write_started_.load(std::memory_order_acquire);
      room_.wait_until(lock,
                       (started != 0 ? std::chrono::steady_clock::time_point(
                                           std::chrono::nanoseconds(started))
                                     : now) +
                           options_.stuck_after);
    }
    Append(entry);
    if (idle_) {
      idle_ = false;
      wake = true;
    }
  }
  // One wake-up per batch, not per entry: the writer is idle only when
  // nothing was queued.
  if (wake) writer_.wake().notify_one();
}

bool Console::Flush(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(writer_.mutex());
  const std::uint64_t target = queued_;
  if (done_ >= target) return true;
  urgent_ = true;
  if (idle_) {
    idle_ = false;
    writer_.wake().notify_one();
  }
  return written_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void Console::Run() {
  std::unique_lock lock(writer_.mutex());
  while (true) {
    while (pending_.empty() && !writer_.stopping()) {
      idle_ = true;
      writer_.wake().wait(lock);
    }
    idle_ = false;
    if (pending_.empty()) return;  // stopping, and everything is out
    if (!urgent_ && !writer_.stopping()) {
      // Let the entries of the next moment join this batch: one write for
      // many lines is what keeps the console off the serving path.
      lock.unlock();
      std::this_thread::sleep_for(options_.gather);
      lock.lock();
    }
    urgent_ = false;
    std::swap(pending_, batch_);
    std::swap(pending_ends_, batch_ends_);
    const std::uint64_t upto = queued_;
    room_.notify_all();
    lock.unlock();
    WriteBatch();
    lock.lock();
    done_ = upto;
    written_.notify_all();
  }
}

void Console::WriteBatch() {
  size_t begin = 0;
  size_t i = 0;
  while (i < batch_ends_.size()) {
    // As many whole entries as one write may carry; at least one.
    size_t end = batch_ends_[i++];
    while (i < batch_ends_.size() && batch_ends_[i] - begin <= batch_limit_) {
      end = batch_ends_[i++];
    }
    // After a failure the rest of the batch is dropped; the next batch
    // tries again, so a descriptor that recovers is used again.
    if (!WriteAll(batch_.data() + begin, end - begin)) break;
    begin = end;
  }
  batch_.clear();
  batch_ends_.clear();
}

bool Console::WriteAll(const char* data, size_t size) {
  // Marks the time from a write's start until it has made progress, so
  // that writers can tell a descriptor that is stuck from one that is slow.
  struct InWrite {
    std::atomic<std::int64_t>& started;
    void Begin() {
      if (started.load(std::memory_order_relaxed) != 0) return;
      started.store(
          std::chrono::steady_clock::now().time_since_epoch().count() | 1,
          std::memory_order_release);
    }
    void Progressed() { started.store(0, std::memory_order_release); }
    ~InWrite() { Progressed(); }
  } in_write{write_started_};
  while (size > 0) {
    writes_.fetch_add(1, std::memory_order_relaxed);
    in_write.Begin();
    ssize_t n = ::write(fd_, data, size);
    if (n > 0) in_write.Progressed();
    if (n >= 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor someone else made non-blocking: wait until it takes
      // more rather than spin.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (!failure_reported_ && options_.on_failure) {
      failure_reported_ = true;
      options_.on_failure(SystemError("write", errno));
    }
    return false;
  }
  return true;
}

namespace {

// The process's two consoles. Never destroyed: a thread may still be
// logging while the process exits.
std::atomic<Console*> out_console{nullptr};
std::atomic<Console*> err_console{nullptr};

void StopConsoleAtExit() {
  FlushConsole();
  // Anything logged from here on (destructors of static objects) is
  // written directly.
  Stdout().Attach(nullptr);
  Stderr().Attach(nullptr);
}

void DetachInChild() {
  // The writers' threads stay behind in the parent.
  out_console.store(nullptr);
  err_console.store(nullptr);
  Stdout().Attach(nullptr);
  Stderr().Attach(nullptr);
}

}  // namespace

void StartConsole() {
  if (out_console.load() != nullptr) return;
  ConsoleOptions err_options;
  err_options.drop_notice = [](std::uint64_t dropped) {
    return DateTimeText(std::chrono::system_clock::now()) + " " +
           DropNoticeText(dropped) + "\n";
  };
  auto* err = new Console(STDERR_FILENO, std::move(err_options));

  ConsoleOptions out_options;
  out_options.drop_notice = [](std::uint64_t dropped) {
    return DropNoticeText(dropped) + "\n";
  };
  out_options.on_failure = [](const Error& failure) {
    Log("Failed to write to log, " + failure.ToString());
  };
  auto* out = new Console(STDOUT_FILENO, std::move(out_options));

  err_console.store(err);
  out_console.store(out);
  Stderr().Attach(err);
  Stdout().Attach(out);
  std::atexit(StopConsoleAtExit);
  ::pthread_atfork(nullptr, nullptr, DetachInChild);
}

void FlushConsole(std::chrono::milliseconds timeout) {
  // Standard output first: its failure report goes to standard error.
  if (Console* out = out_console.load()) (void)out->Flush(timeout);
  if (Console* err = err_console.load()) (void)err->Flush(timeout);
}

}  // namespace platform::log
