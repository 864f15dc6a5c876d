#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/log/background_thread.hpp"
#include "platform/log/entry_sink.hpp"

namespace platform::log {

// The most a single write(2) to a pipe carries without being interleaved
// with the writes of other processes on the same pipe.
inline constexpr size_t kPipeAtomicWrite = 4096;

// A descriptor that a console writes, and what the console says of it.
struct ConsoleStream {
  int fd = -1;
  // The entry that says how many entries for this descriptor were dropped;
  // queued for it ahead of its first entry that fits again.
  std::function<std::string(std::uint64_t dropped)> drop_notice = {};
  // Called once, on the writer's thread, at the first write to it that
  // fails.
  std::function<void(const Error&)> on_failure = {};
};

struct ConsoleOptions {
  // Bytes of entries waiting to be written. A writer whose entries do not
  // fit waits for the console to make room; entries queued alone are
  // always taken, however long.
  size_t capacity = size_t{1} << 20;
  // How long one write(2) must have been blocked before the descriptor
  // counts as stuck (a pipe or terminal nobody reads): from then on,
  // entries that do not fit are dropped and counted instead of waiting.
  std::chrono::milliseconds stuck_after = std::chrono::seconds(1);
  // Bytes past the capacity that entries kept always may take while a
  // descriptor is stuck: room for thousands of import summaries.
  size_t kept_reserve = size_t{1} << 20;
  // How long the writer lets entries gather before it writes them.
  std::chrono::microseconds gather = std::chrono::milliseconds(1);
};

// "N console lines dropped: the console is not keeping up"
std::string DropNoticeText(std::uint64_t dropped);

// Writes entries to its descriptors from a thread of its own, so that
// whoever logs does not wait for each write. A console that is merely
// behind (a slow terminal, a busy disk) loses nothing: when the buffer is
// full, the writers wait for room. Only while one write(2) has been blocked
// for stuck_after or longer (a pipe or terminal that nobody reads) do
// entries that do not fit get dropped and counted, so that serving never
// stops; entries kept always (an import's summary) are queued even then.
//
// The entries of every descriptor queue in one bounded buffer, in the
// order they came, and go out in that order: where two descriptors are one
// file or one pipe (standard output and standard error after 2>&1), the
// lines read there in the order they were logged. The writer takes
// everything queued at once and writes each run of entries for one
// descriptor in as few write(2) calls as keep every entry whole: on a
// regular file one write per run, elsewhere (pipes, sockets, terminals,
// shared by several processes) writes of at most kPipeAtomicWrite bytes
// that never split an entry. Only an entry longer than that goes out in
// more than one piece. Since one thread writes them all, a stuck
// descriptor holds up the others too.
//
// Thread-safe: entries are queued under the writer's mutex; only the
// writer's thread touches the descriptors.
class Console final : public EntrySink {
 public:
  // Throws std::system_error when its thread cannot be started.
  explicit Console(std::vector<ConsoleStream> streams,
                   ConsoleOptions options = {});
  // Writes what is queued, then stops the writer.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Queues `entries` exactly as given, in one piece; entries for a
  // descriptor that is not one of the console's are passed over. Waits
  // while the buffer is full and the descriptors still take writes; never
  // waits on a stuck descriptor, nor on the writer's own thread (what the
  // console logs of itself).
  void Write(std::span<const SinkEntry> entries,
             Keep keep = Keep::kWhenStuck) override;
  // One entry for `fd`.
  void Write(int fd, std::string_view entry, Keep keep = Keep::kWhenStuck);

  // Waits until every entry queued before the call has been written (or
  // has failed to be), at most `timeout`. False when time ran out first,
  // as it does on a pipe that nobody reads.
  bool Flush(std::chrono::nanoseconds timeout);

  // write(2) calls made so far.
  std::uint64_t writes() const { return writes_.load(); }

 private:
  struct Stream {
    ConsoleStream given;            // as the console was made with it
    size_t batch_limit;             // bytes per write(2)
    std::uint64_t dropped = 0;      // under mu: not yet reported
    bool failure_reported = false;  // writer's thread only
    bool failed_in_batch = false;   // writer's thread only
  };
  // Where an entry ends in the buffer, and whose it is.
  struct Queued {
    size_t end;
    size_t stream;
  };

  // The index of `fd` in streams_; streams_.size() for none.
  size_t StreamOf(int fd) const;
  // Bytes that `entries` and the drop notices owed before them take.
  size_t QueuedSize(std::span<const SinkEntry> entries) const;
  void QueueNotices(std::span<const SinkEntry> entries);
  void CountDropped(std::span<const SinkEntry> entries);
  void Append(size_t stream, std::string_view entry);
  void Run();
  void WriteBatch();
  bool WriteAll(Stream& stream, const char* data, size_t size);
  void ReportFailure(Stream& stream, int err);
  // Whether the write(2) in progress has been blocked for stuck_after.
  bool Stuck(std::chrono::steady_clock::time_point now) const;

  const ConsoleOptions options_;
  std::vector<Stream> streams_;  // its size is fixed
  std::atomic<std::uint64_t> writes_{0};
  // When the write(2) in progress began (steady clock, nanoseconds since
  // its epoch), 0 while none is.
  std::atomic<std::int64_t> write_started_{0};

  // Everything "under mu" is guarded by writer_.mutex(); the writer waits
  // for entries on writer_.wake().
  std::condition_variable written_;   // Flush waits for the writer
  std::condition_variable room_;      // writers wait for a full buffer
  std::string pending_;               // under mu
  std::vector<Queued> pending_ends_;  // under mu
  std::uint64_t queued_ = 0;          // under mu: entries queued so far
  std::uint64_t done_ = 0;            // under mu: entries written so far
  bool idle_ = false;                 // under mu: writer waits on wake()
  bool urgent_ = false;               // under mu: a Flush waits

  // The batch being written; the writer's thread only.
  std::string batch_;
  std::vector<Queued> batch_ends_;

  BackgroundThread writer_;  // last: stopped before the state above goes
};

// From now on, standard output and standard error (Stdout(), Stderr() and
// everything written through them) go through one console, which writes
// both in the order their lines were logged. A failed write to standard
// output is reported once through the process logger ("Failed to write to
// log, " and the cause). Whatever is queued is written before the process
// exits through exit() or a return from main; a process that ends with
// _exit() must call FlushConsole() first. A child made by fork() writes
// directly again. When the console's thread cannot be started, the lines
// are written directly, and a line says so. Called once, at start-up.
void StartConsole();

// Waits, `timeout` at most, until the console has written what is queued.
// Nothing without a console. A process that must be gone quickly (its
// parent has died) passes a short time-out: a pipe that nobody reads never
// drains.
void FlushConsole(std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace platform::log
