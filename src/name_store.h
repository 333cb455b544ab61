// SPDX-License-Identifier: MIT
// The names that addr2name-parallel keeps between runs (-c DB): an SQLite 3
// database of one row per address, read when an address first comes in a
// run and written when its answer is final.
//
// The database, as sqlite3 shows it:
//
//   $ sqlite3 names.db .schema
//   CREATE TABLE names (
//     address TEXT NOT NULL PRIMARY KEY,  -- as inet_ntop() writes it
//     name TEXT,                          -- the trusted name; NULL without one
//     outcome TEXT NOT NULL CHECK (outcome IN ('named', 'no name', 'given up')),
//     found INTEGER NOT NULL,             -- when the outcome was found, in Unix seconds
//     CHECK ((outcome = 'named') = (name IS NOT NULL))
//   ) WITHOUT ROWID;
//   $ sqlite3 names.db 'PRAGMA user_version'
//   1
//
// - `address` is the address's canonical text, so that every spelling of an
//   address shares its row: "192.0.2.7", "0300.0.2.7" and "::ffff:192.0.2.7"
//   are all "192.0.2.7", and "2001:DB8:0::1" is "2001:db8::1".
// - `outcome` is what the lookup found: a name that maps back ('named'), no
//   such name ('no name'), or no answer by the end of the address's tries
//   ('given up').
// - A row answers a run that started after `found` and less than 7 days
//   after it (`cache_days`), or 1 hour after it for 'given up'. A name is
//   checked again as a host name (name_check.h) before it answers: a row that
//   fails is taken as absent, since anyone who may write the file may edit it.
// - `PRAGMA user_version` is the schema's version; a database of another
//   version is refused.
//
// What a caller relies on:
// - open() returns "" or the text of the failure, "DB: <what SQLite or the
//   system says>", to print after "addr2name-parallel: " before any input is
//   read. A file that is missing is made (0600, whatever the umask); so is an
//   empty one. It is refused when it is a symbolic link (O_NOFOLLOW: a link
//   that someone else may point elsewhere would have this program write into
//   a file of its user's that is no database of its own), not a regular
//   file, owned by a user other than this one or root, or writable by group
//   or others, and so are its -wal and -shm files: a name in them is printed
//   into logs that people trust. Those checks are made with fstat() on the
//   descriptors that SQLite reads through, so a file swapped in after them is
//   never read. A database that is not SQLite's, or whose tables or version
//   are not this program's, is refused, and left as it was.
// - Read-only (--cache-only): a missing file is an error, an empty one holds
//   no row, and no row is written. SQLite may still make the -wal and -shm
//   files beside the database, where it may write them, to read a database
//   in WAL mode.
// - find() and record() are called on one thread, the owner's. find() reads
//   with a prepared statement on the key and never waits on another run's
//   writes (WAL); record() copies the row into the queue under a lock and
//   returns: the store's own thread commits, in one transaction per batch,
//   within `batch_time` of the batch's first row, and at flush() and close().
//   The owner's thread waits for SQLite only in open(), flush() and close().
//   The queue grows by a block of rows at a time, allocated outside the lock:
//   when memory runs out, the run ends as the cache ends it (fatal.h), and
//   the early exit may still flush().
// - A failure to read or write the database during the run is kept once,
//   as "DB: <error>", for take_failure() to hand over once; after a write
//   failure the rows recorded are dropped, and after a read failure find()
//   finds nothing. failed() tells whether either happened.
// - The database's descriptors are open from open() to close(): the file
//   and its -wal for each connection (two; one read-only), and the -shm.
//   descriptors() lists them, so that the caller counts them among its own
//   and knows /dev/fd/N for one of them.
// - `mutex_` guards the queue of rows, the counts of rows handed over and
//   written, the flush asked for, the failure and the stop. The rest is the
//   owner's, or, for the writing connection once the thread runs, the thread's.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resolver.h"

using unix_seconds = std::chrono::sys_seconds;

// Named and no-name rows answer this long by default: a week of rotated logs
// read one after another asks once, while a name that moved is asked for
// again within the week.
inline constexpr int default_cache_days = 7;
// A given-up row answers for this long only: a re-run soon after does not
// wait again for names that are never answered, and a later run asks again,
// since a server that was down comes back.
inline constexpr std::chrono::seconds given_up_fresh{3600};
// The schema's version, in PRAGMA user_version.
inline constexpr int store_schema_version = 1;
// A batch is committed this long after its first row at the latest: a
// signal loses at most a second's answers. Less than a second, since the
// commit itself takes time too: 5 ms for 1,000 rows here, half a second for
// 100,000 (which a run that names as many in a second would hand over).
inline constexpr std::chrono::milliseconds batch_time{900};
// How long a connection waits for another run's lock. A run holds it for one
// batch's commit, a few milliseconds; far longer is someone's open
// transaction in sqlite3, and the rows wait in memory meanwhile.
inline constexpr std::chrono::milliseconds busy_wait{1000};
// A batch that finds the lock taken this many times in a row fails, with
// SQLite's "database is locked": at close(), the run ends within seconds.
inline constexpr int most_busy_tries = 5;

enum class stored_outcome {
  absent,    // no row, or none that answers this run
  named,     // `name` is the trusted name
  no_name,   // the address has no name, or none that maps back
  given_up,  // no answer came by the end of the address's tries
};

struct stored_answer {
  stored_outcome outcome = stored_outcome::absent;
  std::string_view name;  // with `named`: the name, in the caller's buffer
};

struct store_settings {
  // Rows found at or after this time are not read: they are this run's own
  // or those of another run that started before it ended, and a run's bytes
  // must not depend on another's timing. Freshness is measured from it too.
  unix_seconds run_start{};
  int cache_days = default_cache_days;  // 0: no row answers
  bool read_only = false;
  // When an answer is found: the system clock, or a fake one in tests.
  unix_seconds (*now)() = nullptr;
};

// The system clock, in whole seconds.
unix_seconds system_unix_seconds();

// Whether a row of `outcome` found at `found` answers a run that started at
// `run_start` with `cache_days`: found before the run started, and less than
// cache_days days before it (given_up_fresh for a given-up row). No row
// answers when cache_days is 0.
bool is_fresh(stored_outcome outcome, unix_seconds found, unix_seconds run_start, int cache_days);

class name_store {
 public:
  name_store() = default;
  // Commits what is left, as close() does.
  ~name_store();
  name_store(const name_store&) = delete;
  name_store& operator=(const name_store&) = delete;

  // Opens `path`, and in write mode starts the thread that commits; "" once
  // open, or else the text to print after "addr2name-parallel: ".
  std::string open(const char* path, const store_settings& settings);

  // The row of `address` if it answers this run, its name copied into `name`.
  stored_answer find(const host_address& address, host_name_buffer& name);
  // The final answer for `address` (`named`, `no_name` or `given_up`, with
  // the name for `named`), found now by the settings' clock. It replaces the
  // address's row, unless it is given up and the row is not. Nothing in
  // read-only mode, and after a write failure.
  void record(const host_address& address, stored_outcome outcome, std::string_view name);
  // Returns once every row recorded so far is committed, or failed.
  void flush();
  // Commits what is left, stops the thread and closes the database; the
  // store holds no descriptor after it.
  void close();

  // "DB: <error>" the first time it is asked after a read or write failed;
  // "" before, and every time after.
  std::string take_failure();
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // The database's descriptors, between open() and close().
  std::span<const int> descriptors() const { return descriptors_; }
  bool owns(int fd) const;
  // Whether `fd` is open on the database, its -wal or its -shm. The caller
  // must not close such a descriptor of its own while the store is open:
  // closing any descriptor of a file releases every POSIX lock that the
  // process holds on it, SQLite's too, and another run could then write
  // under this one's reads.
  bool is_store_file(int fd) const;

 private:
  struct row {
    char address[INET6_ADDRSTRLEN];  // NUL-terminated
    char name[256];                  // NUL-terminated; a trusted name has at most 254 bytes
    stored_outcome outcome;
    std::int64_t found;
  };
  // Rows are handed over in blocks of a fixed size, linked in a list, so
  // that a queue that grows never copies what it holds, and the thread takes
  // it whole by its head.
  struct row_block {
    static constexpr std::size_t rows_held = 128;  // some 40 KiB
    row rows[rows_held];
    std::size_t count;
    row_block* next;
  };
  struct row_list {
    row_block* head = nullptr;
    row_block* tail = nullptr;
    std::uint64_t count = 0;
  };
  struct free_block {
    void operator()(row_block* block) const;
  };
  static void release(row_list& list);

  std::size_t connections() const { return settings_.read_only ? 1 : 2; }
  // Opens the connections on the file that `checked_fd` holds open, without
  // reading it, and finds their descriptors.
  std::string open_connections(int checked_fd);
  // Checks the schema, or makes it in an empty database, and prepares the
  // statements.
  std::string take_schema();
  // Finds the -wal and -shm descriptors, and checks them.
  std::string find_wal_descriptors();
  static void* run(void* self);
  void write_rows();
  // Writes `batch` in one transaction: SQLITE_OK, SQLITE_BUSY when another
  // holds the lock, or the error, with `failure` its text.
  int write_batch(const row_list& batch, std::string& failure);
  int write_row(const row& answer, std::string& failure);
  // A read failure.
  void fail(sqlite3* db, int code);
  std::string failure_text(sqlite3* db, int code) const;

  std::string path_;
  store_settings settings_;
  sqlite3* reader_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3* writer_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  bool reading_ = true;  // false after a read failure
  std::vector<int> descriptors_;
  std::vector<struct stat> files_;  // the database, its -wal and its -shm, as opened
  pthread_t thread_{};
  bool thread_started_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;     // the thread: rows, a flush or the stop
  std::condition_variable written_;  // flush(): rows written
  row_list queue_;                   // rows handed over, not yet taken by the thread
  std::chrono::steady_clock::time_point first_queued_{};  // when the queue's first row came
  std::uint64_t handed_ = 0;                              // rows handed over so far
  std::uint64_t done_ = 0;                                // of them, committed or dropped
  std::uint64_t flush_to_ = 0;                            // the count of handed rows to commit now
  bool stopping_ = false;
  std::string failure_;  // the first failure, "DB: <error>"
  bool failure_taken_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> writes_failed_{false};
};
