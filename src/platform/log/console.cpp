#include "platform/log/console.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/log/logger.hpp"

namespace platform::log {
namespace {

constexpr char kThreadName[] = "console thread";

// On a regular file concurrent writes do not interleave, so a run of
// entries goes out in one write however long it is; this only bounds a
// single call.
constexpr size_t kFileBatchLimit = size_t{1} << 20;

size_t BatchLimit(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return kFileBatchLimit;
  return kPipeAtomicWrite;
}

// The console whose writer runs on this thread, if any: what the writer
// logs of itself (a failing descriptor, a throw) goes into its own queue,
// where waiting for room would wait for itself.
thread_local const Console* writing_console = nullptr;

}  // namespace

std::string DropNoticeText(std::uint64_t dropped) {
  return fmt::format("{} console lines dropped: the console is not keeping up",
                     dropped);
}

Console::Console(std::vector<ConsoleStream> streams, ConsoleOptions options)
    : options_(std::move(options)),
      streams_([&streams] {
        std::vector<Stream> made;
        for (ConsoleStream& given : streams) {
          const size_t limit = BatchLimit(given.fd);
          made.push_back({.given = std::move(given), .batch_limit = limit});
        }
        return made;
      }()),
      writer_(kThreadName, [this] { Run(); }) {}

// The writer sees stopping() and writes what is queued before it returns.
Console::~Console() = default;

size_t Console::StreamOf(int fd) const {
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].given.fd == fd) return i;
  }
  return streams_.size();
}

size_t Console::QueuedSize(std::span<const SinkEntry> entries) const {
  size_t size = 0;
  for (const SinkEntry& e : entries) size += e.text.size();
  for (const Stream& s : streams_) {
    if (s.dropped == 0 || !s.given.drop_notice) continue;
    // A notice's length is that of its count, give or take: the bound
    // only has to be near.
    size += s.given.drop_notice(s.dropped).size();
  }
  return size;
}

// The descriptors among `entries` that lost entries are owed a notice,
// ahead of what is queued for them now.
void Console::QueueNotices(std::span<const SinkEntry> entries) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (s.dropped == 0) continue;
    const bool among =
        std::any_of(entries.begin(), entries.end(),
                    [&](const SinkEntry& e) { return e.fd == s.given.fd; });
    if (!among) continue;
    if (s.given.drop_notice) Append(i, s.given.drop_notice(s.dropped));
    s.dropped = 0;
  }
}

void Console::CountDropped(std::span<const SinkEntry> entries) {
  for (const SinkEntry& e : entries) {
    const size_t stream = StreamOf(e.fd);
    if (stream < streams_.size()) ++streams_[stream].dropped;
  }
}

void Console::Append(size_t stream, std::string_view entry) {
  pending_ += entry;
  pending_ends_.push_back({pending_.size(), stream});
  ++queued_;
}

bool Console::Stuck(std::chrono::steady_clock::time_point now) const {
  const std::int64_t started = write_started_.load(std::memory_order_acquire);
  return started != 0 &&
         now.time_since_epoch() - std::chrono::nanoseconds(started) >=
             options_.stuck_after;
}

void Console::Write(int fd, std::string_view entry, Keep keep) {
  const SinkEntry one{fd, entry};
  Write({&one, 1}, keep);
}

void Console::Write(std::span<const SinkEntry> entries, Keep keep) {
  bool wake = false;
  {
    std::unique_lock lock(writer_.mutex());
    const size_t limit =
        options_.capacity +
        (keep == Keep::kAlways ? options_.kept_reserve : size_t{0});
    const bool on_writer = writing_console == this;
    while (!on_writer && !pending_.empty() &&
           pending_.size() + QueuedSize(entries) > limit) {
      const auto now = std::chrono::steady_clock::now();
      if (Stuck(now) || writer_.stopping()) {
        CountDropped(entries);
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
    QueueNotices(entries);
    for (const SinkEntry& e : entries) {
      const size_t stream = StreamOf(e.fd);
      if (stream < streams_.size()) Append(stream, e.text);
    }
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
  writing_console = this;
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
  // Empty on every way out, so that a writer called again after a throw
  // takes the next batch, not what is left of this one.
  struct Clear {
    Console& console;
    ~Clear() {
      console.batch_.clear();
      console.batch_ends_.clear();
    }
  } clear{*this};
  for (Stream& s : streams_) s.failed_in_batch = false;
  size_t begin = 0;
  size_t i = 0;
  while (i < batch_ends_.size()) {
    // As many whole entries for one descriptor as one write may carry; at
    // least one.
    Stream& stream = streams_[batch_ends_[i].stream];
    const size_t run_stream = batch_ends_[i].stream;
    size_t end = batch_ends_[i++].end;
    while (i < batch_ends_.size() && batch_ends_[i].stream == run_stream &&
           batch_ends_[i].end - begin <= stream.batch_limit) {
      end = batch_ends_[i++].end;
    }
    // After a failure the rest of the batch for that descriptor is
    // dropped; the next batch tries again, so a descriptor that recovers
    // is used again.
    if (!stream.failed_in_batch &&
        !WriteAll(stream, batch_.data() + begin, end - begin)) {
      stream.failed_in_batch = true;
    }
    begin = end;
  }
}

bool Console::WriteAll(Stream& stream, const char* data, size_t size) {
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
  const int fd = stream.given.fd;
  while (size > 0) {
    writes_.fetch_add(1, std::memory_order_relaxed);
    in_write.Begin();
    ssize_t n = ::write(fd, data, size);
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
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    ReportFailure(stream, errno);
    return false;
  }
  return true;
}

void Console::ReportFailure(Stream& stream, int err) {
  if (stream.failure_reported || !stream.given.on_failure) return;
  stream.failure_reported = true;
  try {
    stream.given.on_failure(SystemError("write", err));
  } catch (...) {
    // The report may take memory that has run out; the other descriptors
    // of the batch still get their lines.
    LogCaught(kThreadName, std::current_exception(), "going on");
  }
}

namespace {

// The process's console. Never destroyed: a thread may still be logging
// while the process exits.
std::atomic<Console*> process_console{nullptr};

void StopConsoleAtExit() {
  FlushConsole();
  // Anything logged from here on (destructors of static objects) is
  // written directly.
  Stdout().Attach(nullptr);
  Stderr().Attach(nullptr);
}

void DetachInChild() {
  // The writer's thread stays behind in the parent.
  process_console.store(nullptr);
  Stdout().Attach(nullptr);
  Stderr().Attach(nullptr);
}

}  // namespace

void StartConsole() {
  if (process_console.load() != nullptr) return;
  ConsoleStream out{
      .fd = STDOUT_FILENO,
      .drop_notice =
          [](std::uint64_t dropped) { return DropNoticeText(dropped) + "\n"; },
      .on_failure =
          [](const Error& failure) {
            Log("Failed to write to log, " + failure.ToString());
          },
  };
  ConsoleStream err{
      .fd = STDERR_FILENO,
      .drop_notice =
          [](std::uint64_t dropped) {
            return DateTimeText(std::chrono::system_clock::now()) + " " +
                   DropNoticeText(dropped) + "\n";
          },
  };
  Console* console = nullptr;
  try {
    console = new Console({std::move(out), std::move(err)});
  } catch (...) {
    // No thread to spare: the lines are written as they come, which costs
    // the loggers a write each, but loses none.
    LogCaught(kThreadName, std::current_exception(), "going on");
    return;
  }
  process_console.store(console);
  Stderr().Attach(console);
  Stdout().Attach(console);
  std::atexit(StopConsoleAtExit);
  ::pthread_atfork(nullptr, nullptr, DetachInChild);
}

void FlushConsole(std::chrono::milliseconds timeout) {
  if (Console* console = process_console.load()) (void)console->Flush(timeout);
}

}  // namespace platform::log
