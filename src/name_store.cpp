// SPDX-License-Identifier: MIT
#include "name_store.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ending_signals.h"
#include "fatal.h"
#include "name_check.h"

namespace {

// The schema as sqlite3's .schema shows it, comments and all.
constexpr const char* create_table =
    "CREATE TABLE names (\n"
    "  address TEXT NOT NULL PRIMARY KEY,  -- as inet_ntop() writes it\n"
    "  name TEXT,                          -- the trusted name; NULL without one\n"
    "  outcome TEXT NOT NULL CHECK (outcome IN ('named', 'no name', 'given up')),\n"
    "  found INTEGER NOT NULL,             -- when the outcome was found, in Unix seconds\n"
    "  CHECK ((outcome = 'named') = (name IS NOT NULL))\n"
    ") WITHOUT ROWID";
// A given-up answer replaces only a given-up row: it says nothing about a
// name found before.
constexpr const char* upsert_row =
    "INSERT INTO names (address, name, outcome, found) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (address) DO UPDATE"
    " SET name = excluded.name, outcome = excluded.outcome, found = excluded.found"
    " WHERE excluded.outcome <> 'given up' OR names.outcome = 'given up'";
constexpr const char* select_row = "SELECT name, outcome, found FROM names WHERE address = ?1";

// The outcome column's texts.
constexpr std::string_view named_text = "named";
constexpr std::string_view no_name_text = "no name";
constexpr std::string_view given_up_text = "given up";

std::string_view text_of(stored_outcome outcome) {
  switch (outcome) {
    case stored_outcome::named:
      return named_text;
    case stored_outcome::no_name:
      return no_name_text;
    case stored_outcome::given_up:
    case stored_outcome::absent:
      break;
  }
  return given_up_text;
}

stored_outcome outcome_of(std::string_view text) {
  if (text == named_text) return stored_outcome::named;
  if (text == no_name_text) return stored_outcome::no_name;
  if (text == given_up_text) return stored_outcome::given_up;
  return stored_outcome::absent;
}

// The address's canonical text into `key`, as inet_ntop() writes it, an
// IPv4 address mapped into IPv6 as its IPv4 address; its length.
std::size_t key_of(const host_address& address, char (&key)[INET6_ADDRSTRLEN]) {
  if (address.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address.v6)) {
    in_addr ipv4{};
    std::memcpy(&ipv4, &address.v6.s6_addr[12], sizeof ipv4);
    inet_ntop(AF_INET, &ipv4, key, sizeof key);
  } else if (address.family == AF_INET6) {
    inet_ntop(AF_INET6, &address.v6, key, sizeof key);
  } else {
    inet_ntop(AF_INET, &address.v4, key, sizeof key);
  }
  return std::strlen(key);
}

std::string system_failure(const std::string& name, int error_number) {
  return name + ": " + std::strerror(error_number);
}

// Why the file open on `fd`, named `name`, may not be trusted; "" when it may.
std::string untrusted(const std::string& name, int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return system_failure(name, errno);
  if (!S_ISREG(file.st_mode)) return name + ": not a regular file";
  // Root may write any file anyway: trusting it trusts no one more.
  if (file.st_uid != geteuid() && file.st_uid != 0) {
    return name + ": owned by another user (uid " + std::to_string(file.st_uid) + ")";
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return name + ": group or others may write it";
  return "";
}

// The descriptors open on the file of `file`, but `except`.
std::vector<int> descriptors_on(const struct stat& file, int except) {
  std::vector<int> found;
  const auto check = [&](int fd) {
    struct stat open_file {};
    if (fd != except && fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev &&
        open_file.st_ino == file.st_ino) {
      found.push_back(fd);
    }
  };
  if (DIR* listing = opendir("/proc/self/fd")) {
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd != own) check(static_cast<int>(fd));
    }
    closedir(listing);
    return found;
  }
  // Without /proc: every descriptor below the limit, as far as a limit this
  // high, beyond which the lowest free descriptors that SQLite takes lie
  // only where this many are open already.
  constexpr rlim_t most_scanned = 65536;
  rlimit limit{};
  const rlim_t scanned =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min(limit.rlim_cur, most_scanned) : most_scanned;
  for (int fd = 0; static_cast<rlim_t>(fd) < scanned; ++fd) check(fd);
  return found;
}

// The one integer that `sql` gives; false with `code` set when it fails.
bool query_number(sqlite3* db, const char* sql, std::int64_t& number, int& code) {
  sqlite3_stmt* statement = nullptr;
  code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (code == SQLITE_OK) {
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
      number = sqlite3_column_int64(statement, 0);
      code = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return code == SQLITE_OK;
}

// The errno of the system call that failed last on the database's files.
// SQLite keeps it for the connection only where its own call failed; one in
// the -wal, as a commit's, it keeps with the file.
int last_system_error(sqlite3* db) {
  if (const int error_number = sqlite3_system_errno(db); error_number != 0) return error_number;
  for (const int file_pointer : {SQLITE_FCNTL_JOURNAL_POINTER, SQLITE_FCNTL_FILE_POINTER}) {
    sqlite3_file* file = nullptr;
    int error_number = 0;
    if (sqlite3_file_control(db, "main", file_pointer, static_cast<void*>(&file)) == SQLITE_OK &&
        file != nullptr && file->pMethods != nullptr &&
        file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &error_number) == SQLITE_OK &&
        error_number != 0) {
      return error_number;
    }
  }
  return 0;
}

int execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// How long a switch into WAL mode that found the lock taken waits before it
// tries again: a run that makes the schema holds it a few milliseconds.
constexpr std::chrono::milliseconds wal_switch_pause{5};

// Puts the database in WAL mode, or leaves it there. The switch takes the
// file's lock, and SQLite does not wait for that with its busy handler, as
// it holds the shared lock meanwhile and another run may wait for that one:
// it is tried again here, for as long as busy_wait.
int switch_to_wal(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + busy_wait;
  int code = SQLITE_OK;
  while ((code = execute(db, "PRAGMA journal_mode = WAL")) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(wal_switch_pause);
  }
  return code;
}

// What the database holds, as its version and its tables say.
enum class schema_state { empty, this_programs, failed, another_programs, another_version };

struct schema_check {
  schema_state state;
  std::int64_t version = 0;
  int code = SQLITE_OK;  // with `failed`
};

// Both in one statement, so that they are read from one state of the file:
// another run may make the schema between two statements, and a version of
// 0 read before it with its table read after would be another program's.
constexpr const char* select_schema =
    "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_schema)";

schema_check check_schema(sqlite3* db) {
  std::int64_t version = 0;
  std::int64_t tables = 0;
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, select_schema, -1, &statement, nullptr);
  if (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    version = sqlite3_column_int64(statement, 0);
    tables = sqlite3_column_int64(statement, 1);
    code = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_OK) return {schema_state::failed, 0, code};
  if (version == 0) return {tables == 0 ? schema_state::empty : schema_state::another_programs};
  if (version != store_schema_version) return {schema_state::another_version, version};
  return {schema_state::this_programs, version};
}

}  // namespace

unix_seconds system_unix_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

bool is_fresh(stored_outcome outcome, unix_seconds found, unix_seconds run_start, int cache_days) {
  if (cache_days <= 0 || found >= run_start) return false;
  const std::chrono::seconds age = run_start - found;
  switch (outcome) {
    case stored_outcome::named:
    case stored_outcome::no_name:
      return age < std::chrono::days(cache_days);
    case stored_outcome::given_up:
      return age < given_up_fresh;
    case stored_outcome::absent:
      break;
  }
  return false;
}

name_store::~name_store() { close(); }

std::string name_store::failure_text(sqlite3* db, int code) const {
  std::string text = path_ + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  // SQLite's words for an I/O error do not say which one: the system's do.
  const int primary = code & 0xff;
  if (const int error_number = db == nullptr ? 0 : last_system_error(db);
      error_number != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL)) {
    text += std::string(" (") + std::strerror(error_number) + ")";
  }
  return text;
}

std::string name_store::open(const char* path, const store_settings& settings) {
  path_ = path;
  settings_ = settings;
  if (settings_.now == nullptr) settings_.now = system_unix_seconds;
  // Not following a link, and without waiting for a FIFO's writer, which
  // is then refused as no regular file.
  const int flags =
      (settings.read_only ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::open(path, flags);
  if (fd < 0 && errno == ENOENT && !settings.read_only) {
    fd = ::open(path, flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    // 0600 whatever the umask: SQLite gives the -wal and -shm files the
    // database's mode.
    if (fd >= 0 && fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
      std::string failure = system_failure(path_, errno);
      ::close(fd);
      return failure;
    }
    // Another run made it meanwhile.
    if (fd < 0 && errno == EEXIST) fd = ::open(path, flags);
  }
  if (fd < 0) {
    const int error_number = errno;
    struct stat link {};
    if (error_number == ELOOP && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      return path_ + ": a symbolic link, which is not followed";
    }
    return system_failure(path_, error_number);
  }
  std::string failure = untrusted(path_, fd);
  if (failure.empty()) failure = open_connections(fd);
  // Before SQLite takes a lock: closing a descriptor of a file releases every
  // POSIX lock that the process holds on it, SQLite's too.
  ::close(fd);
  if (failure.empty()) failure = take_schema();
  if (failure.empty()) failure = find_wal_descriptors();
  if (!failure.empty()) {
    close();
    return failure;
  }
  if (settings.read_only) return "";

  // The signals that end a run are the owner's, as the lookup threads' are.
  const int error_number = start_thread_without_signals(thread_, nullptr, run, this);
  if (error_number != 0) {
    close();
    return system_failure(path_, error_number);
  }
  thread_started_ = true;
  return "";
}

std::string name_store::open_connections(int checked_fd) {
  const int common = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  int code = SQLITE_OK;
  if (!settings_.read_only) {
    code = sqlite3_open_v2(path_.c_str(), &writer_, SQLITE_OPEN_READWRITE | common, nullptr);
    if (code != SQLITE_OK) return failure_text(writer_, code);
  }
  code = sqlite3_open_v2(path_.c_str(), &reader_, SQLITE_OPEN_READONLY | common, nullptr);
  if (code != SQLITE_OK) return failure_text(reader_, code);
  for (sqlite3* db : {writer_, reader_}) {
    if (db != nullptr) sqlite3_busy_timeout(db, static_cast<int>(busy_wait.count()));
  }
  // SQLite opens the file by its name again: it must have opened the file
  // that was checked, once for each connection.
  struct stat file {};
  if (fstat(checked_fd, &file) != 0) return system_failure(path_, errno);
  descriptors_ = descriptors_on(file, checked_fd);
  if (descriptors_.size() != connections()) return path_ + ": replaced while it was opened";
  files_.push_back(file);
  return "";
}

std::string name_store::take_schema() {
  // The file is left as it was until its schema is known to be this
  // program's: even WAL mode changes its header.
  sqlite3* const checker = settings_.read_only ? reader_ : writer_;
  schema_check schema = check_schema(checker);
  int code = SQLITE_OK;
  if (schema.state == schema_state::empty && !settings_.read_only) {
    if ((code = switch_to_wal(writer_)) != SQLITE_OK ||
        (code = execute(writer_, "BEGIN IMMEDIATE")) != SQLITE_OK) {
      return failure_text(writer_, code);
    }
    // Another run may have made the schema meanwhile.
    schema = check_schema(writer_);
    const std::string version = "PRAGMA user_version = " + std::to_string(store_schema_version);
    if (schema.state == schema_state::empty) {
      if ((code = execute(writer_, create_table)) != SQLITE_OK ||
          (code = execute(writer_, version.c_str())) != SQLITE_OK) {
        std::string failure = failure_text(writer_, code);
        execute(writer_, "ROLLBACK");
        return failure;
      }
      schema.state = schema_state::this_programs;
    }
    const bool made = schema.state == schema_state::this_programs;
    if ((code = execute(writer_, made ? "COMMIT" : "ROLLBACK")) != SQLITE_OK) {
      return failure_text(writer_, code);
    }
  }
  switch (schema.state) {
    case schema_state::failed:
      return failure_text(checker, schema.code);
    case schema_state::another_programs:
      return path_ + ": holds tables of another program";
    case schema_state::another_version:
      return path_ + ": schema version " + std::to_string(schema.version) + ", not " +
             std::to_string(store_schema_version) + " as this program's";
    case schema_state::empty:
      // Read-only, with no row yet.
      return "";
    case schema_state::this_programs:
      break;
  }
  // The statements first: a table of this name with other columns is not
  // this program's either.
  if (!settings_.read_only &&
      (code = sqlite3_prepare_v3(writer_, upsert_row, -1, SQLITE_PREPARE_PERSISTENT, &upsert_,
                                 nullptr)) != SQLITE_OK) {
    return failure_text(writer_, code);
  }
  if ((code = sqlite3_prepare_v3(reader_, select_row, -1, SQLITE_PREPARE_PERSISTENT, &select_,
                                 nullptr)) != SQLITE_OK) {
    return failure_text(reader_, code);
  }
  // WAL, in case this program's database was put in another mode since.
  // Commits wait for no disk at NORMAL, and a crash loses at most the last
  // ones. No temporary file, so that no descriptor comes beyond those listed.
  if (!settings_.read_only &&
      ((code = switch_to_wal(writer_)) != SQLITE_OK ||
       (code = execute(writer_, "PRAGMA synchronous = NORMAL")) != SQLITE_OK ||
       (code = execute(writer_, "PRAGMA temp_store = MEMORY")) != SQLITE_OK)) {
    return failure_text(writer_, code);
  }
  return "";
}

std::string name_store::find_wal_descriptors() {
  // A read through each connection, so that in WAL mode each holds its -wal
  // open, and the process its -shm, from here to the end.
  std::int64_t unused = 0;
  int code = SQLITE_OK;
  const std::array databases{writer_, reader_};
  const auto* const unread = std::find_if(databases.begin(), databases.end(), [&](sqlite3* db) {
    return db != nullptr && !query_number(db, "PRAGMA schema_version", unused, code);
  });
  if (unread != databases.end()) return failure_text(*unread, code);
  sqlite3_stmt* mode = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(reader_, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
    wal = text != nullptr && std::strcmp(text, "wal") == 0;
  }
  sqlite3_finalize(mode);
  if (!wal) return "";
  for (const auto& [suffix, expected] :
       {std::pair<const char*, std::size_t>{"-wal", connections()}, {"-shm", 1}}) {
    const std::string name = path_ + suffix;
    struct stat file {};
    if (lstat(name.c_str(), &file) != 0) return system_failure(name, errno);
    if (!S_ISREG(file.st_mode)) return name + ": not a regular file";
    // Otherwise the file at the name is not the one that SQLite opened.
    const std::vector<int> found = descriptors_on(file, -1);
    if (found.size() != expected) return name + ": replaced while it was opened";
    for (const int fd : found) {
      if (std::string failure = untrusted(name, fd); !failure.empty()) return failure;
      descriptors_.push_back(fd);
    }
    files_.push_back(file);
  }
  return "";
}

stored_answer name_store::find(const host_address& address, host_name_buffer& name) {
  if (select_ == nullptr || !reading_) return {};
  char key[INET6_ADDRSTRLEN];
  const std::size_t key_size = key_of(address, key);
  stored_answer answer;
  sqlite3_bind_text(select_, 1, key, static_cast<int>(key_size), SQLITE_STATIC);
  const int code = sqlite3_step(select_);
  if (code == SQLITE_ROW && sqlite3_column_type(select_, 2) == SQLITE_INTEGER &&
      sqlite3_column_type(select_, 1) == SQLITE_TEXT) {
    const std::string_view outcome(reinterpret_cast<const char*>(sqlite3_column_text(select_, 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(select_, 1)));
    const unix_seconds found{std::chrono::seconds(sqlite3_column_int64(select_, 2))};
    answer.outcome = outcome_of(outcome);
    if (!is_fresh(answer.outcome, found, settings_.run_start, settings_.cache_days)) {
      answer.outcome = stored_outcome::absent;
    } else if (answer.outcome == stored_outcome::named) {
      // The file is input: its name is printed only as a name found now would be.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
      const std::string_view stored(text != nullptr ? text : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
      if (is_host_name(stored) && stored.size() < sizeof name.text) {
        std::memcpy(name.text, stored.data(), stored.size());
        name.text[stored.size()] = '\0';
        answer.name = {name.text, stored.size()};
      } else {
        answer.outcome = stored_outcome::absent;
      }
    }
  } else if (code != SQLITE_ROW && code != SQLITE_DONE) {
    fail(reader_, code);
    reading_ = false;
  }
  sqlite3_reset(select_);
  return answer;
}

void name_store::record(const host_address& address, stored_outcome outcome,
                        std::string_view name) {
  if (!thread_started_ || outcome == stored_outcome::absent ||
      writes_failed_.load(std::memory_order_relaxed)) {
    return;
  }
  row answer{};
  key_of(address, answer.address);
  const std::size_t size = std::min(name.size(), sizeof answer.name - 1);
  if (outcome == stored_outcome::named) std::memcpy(answer.name, name.data(), size);
  answer.outcome = outcome;
  answer.found = settings_.now().time_since_epoch().count();
  // A new block is allocated outside the lock, so that running out of
  // memory never ends the run with the lock held: the early exit flushes
  // the store.
  std::unique_ptr<row_block, free_block> spare;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      row_block* tail = queue_.tail;
      if ((tail == nullptr || tail->count == row_block::rows_held) && spare != nullptr) {
        spare->count = 0;
        spare->next = nullptr;
        (tail != nullptr ? tail->next : queue_.head) = spare.get();
        queue_.tail = tail = spare.release();
      }
      if (tail != nullptr && tail->count < row_block::rows_held) {
        tail->rows[tail->count++] = answer;
        ++handed_;
        if (++queue_.count == 1) {
          first_queued_ = std::chrono::steady_clock::now();
          wake_.notify_one();
        }
        return;
      }
    }
    spare.reset(
        static_cast<row_block*>(checked(std::malloc(sizeof(row_block)), sizeof(row_block))));
  }
}

void name_store::free_block::operator()(row_block* block) const { std::free(block); }

void name_store::release(row_list& list) {
  while (row_block* block = list.head) {
    list.head = block->next;
    std::free(block);
  }
  list = {};
}

void name_store::flush() {
  if (!thread_started_) return;
  std::unique_lock lock(mutex_);
  flush_to_ = handed_;
  wake_.notify_one();
  written_.wait(lock, [this] { return done_ >= flush_to_; });
}

void name_store::close() {
  if (thread_started_) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    pthread_join(thread_, nullptr);
    thread_started_ = false;
  }
  release(queue_);
  sqlite3_finalize(select_);
  sqlite3_finalize(upsert_);
  select_ = upsert_ = nullptr;
  // The last connection of all runs to close moves the -wal into the file.
  sqlite3_close(reader_);
  sqlite3_close(writer_);
  reader_ = writer_ = nullptr;
  descriptors_.clear();
  files_.clear();
}

bool name_store::owns(int fd) const {
  return std::find(descriptors_.begin(), descriptors_.end(), fd) != descriptors_.end();
}

bool name_store::is_store_file(int fd) const {
  struct stat file {};
  if (fstat(fd, &file) != 0) return false;
  return std::any_of(files_.begin(), files_.end(), [&](const struct stat& store) {
    return store.st_dev == file.st_dev && store.st_ino == file.st_ino;
  });
}

std::string name_store::take_failure() {
  if (!failed()) return "";
  const std::lock_guard lock(mutex_);
  if (failure_taken_) return "";
  failure_taken_ = true;
  return failure_;
}

void name_store::fail(sqlite3* db, int code) {
  std::string text = failure_text(db, code);
  const std::lock_guard lock(mutex_);
  if (failure_.empty()) failure_ = std::move(text);
  failed_.store(true, std::memory_order_relaxed);
}

void* name_store::run(void* self) {
  static_cast<name_store*>(self)->write_rows();
  return nullptr;
}

void name_store::write_rows() {
  // The rows taken from the queue: written in one transaction, or tried
  // again while another run holds the lock.
  row_list batch;
  int busy_tries = 0;
  std::chrono::steady_clock::time_point due{};
  std::unique_lock lock(mutex_);
  for (;;) {
    if (batch.count == 0) {
      if (queue_.count == 0) {
        if (stopping_) return;
        wake_.wait(lock);
        continue;
      }
      due = first_queued_ + batch_time;
    }
    const bool now = stopping_ || flush_to_ > done_;
    if (!now && std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    if (batch.count == 0) std::swap(batch, queue_);
    const bool dropped = writes_failed_.load(std::memory_order_relaxed);
    lock.unlock();
    std::string failure;
    const int code = dropped ? SQLITE_OK : write_batch(batch, failure);
    if (code == SQLITE_BUSY && ++busy_tries < most_busy_tries) {
      lock.lock();
      due = std::chrono::steady_clock::now() + batch_time;
      continue;
    }
    busy_tries = 0;
    const std::uint64_t written = batch.count;
    release(batch);
    lock.lock();
    if (code != SQLITE_OK) {
      // Reported once; every row from here on is dropped.
      if (failure_.empty()) failure_ = std::move(failure);
      failed_.store(true, std::memory_order_relaxed);
      writes_failed_.store(true, std::memory_order_relaxed);
    }
    done_ += written;
    written_.notify_all();
  }
}

int name_store::write_batch(const row_list& batch, std::string& failure) {
  int code = execute(writer_, "BEGIN IMMEDIATE");
  if (code != SQLITE_OK) {
    failure = failure_text(writer_, code);
    return code;
  }
  for (const row_block* block = batch.head; block != nullptr && code == SQLITE_OK;
       block = block->next) {
    for (std::size_t i = 0; i < block->count && code == SQLITE_OK; ++i) {
      code = write_row(block->rows[i], failure);
    }
  }
  if (code == SQLITE_OK && (code = execute(writer_, "COMMIT")) != SQLITE_OK) {
    failure = failure_text(writer_, code);
  }
  // Before the rollback, which puts its own words in the failure's place.
  if (code != SQLITE_OK && sqlite3_get_autocommit(writer_) == 0) execute(writer_, "ROLLBACK");
  return code;
}

int name_store::write_row(const row& answer, std::string& failure) {
  const std::string_view outcome = text_of(answer.outcome);
  sqlite3_bind_text(upsert_, 1, answer.address, -1, SQLITE_STATIC);
  if (answer.outcome == stored_outcome::named) {
    sqlite3_bind_text(upsert_, 2, answer.name, -1, SQLITE_STATIC);
  } else {
    sqlite3_bind_null(upsert_, 2);
  }
  sqlite3_bind_text(upsert_, 3, outcome.data(), static_cast<int>(outcome.size()), SQLITE_STATIC);
  sqlite3_bind_int64(upsert_, 4, answer.found);
  int code = sqlite3_step(upsert_);
  // Its words before the reset.
  if (code != SQLITE_DONE) failure = failure_text(writer_, code);
  sqlite3_reset(upsert_);
  return code == SQLITE_DONE ? SQLITE_OK : code;
}
