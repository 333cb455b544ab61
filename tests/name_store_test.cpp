// SPDX-License-Identifier: MIT
#include "name_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream_helpers.h"

// How a failing case shows an outcome.
void PrintTo(stored_outcome outcome, std::ostream* out) {
  constexpr const char* names[] = {"absent", "named", "no name", "given up"};
  *out << names[static_cast<int>(outcome)];
}

namespace {

using std::chrono::days;
using std::chrono::seconds;

// The run's start in most cases: 2026-12-18 10:00:00 UTC.
constexpr unix_seconds start{seconds(1797588000)};

// The fake clock that stamps rows as they are recorded.
unix_seconds clock_now = start;
unix_seconds fake_now() { return clock_now; }

// `text` as an address: IPv6 as inet_pton() reads it (a mapped IPv4 address
// stays IPv6, for the store to see), or else IPv4 as inet_aton() reads it.
host_address parsed(const std::string& text) {
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, text.c_str(), &ipv6) == 1) return host_address(ipv6);
  in_addr ipv4{};
  EXPECT_EQ(inet_aton(text.c_str(), &ipv4), 1) << text;
  return host_address(ipv4);
}

// The bytes of the regular file `path`; "" for anything else.
std::string file_bytes(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return "";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A connection of the test's own, as sqlite3 would be: to set up rows and
// look at what the store left.
class database {
 public:
  explicit database(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
    sqlite3_busy_timeout(db_, 10000);
  }
  ~database() { sqlite3_close(db_); }
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  void execute(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }
  // Leaves the -wal behind at the end, as a run that was killed does.
  void keep_wal() {
    int keep = 1;
    EXPECT_EQ(sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep), SQLITE_OK);
  }
  // A row as another run, or a user with sqlite3, would put it.
  void put(const std::string& address, const std::optional<std::string>& name,
           const std::string& outcome, unix_seconds found) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO names VALUES (?1, ?2, ?3, ?4)", -1,
                                 &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
    sqlite3_bind_text(insert, 1, address.data(), static_cast<int>(address.size()),
                      SQLITE_TRANSIENT);
    if (name) {
      sqlite3_bind_text(insert, 2, name->data(), static_cast<int>(name->size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(insert, 3, outcome.data(), static_cast<int>(outcome.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, found.time_since_epoch().count());
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(insert);
  }
  // Every row as "address|name|outcome|found", in the order of the key.
  std::vector<std::string> rows() {
    return texts(
        "SELECT address || '|' || coalesce(name, 'NULL') || '|' || outcome || '|' ||"
        " found FROM names ORDER BY address");
  }
  // The first column of each row of `sql`, as text.
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> found;
    sqlite3_stmt* query = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &query, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    while (query != nullptr && sqlite3_step(query) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
      found.emplace_back(text != nullptr ? text : "NULL");
    }
    sqlite3_finalize(query);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string row_text(const std::string& address, const std::string& name,
                     const std::string& outcome, unix_seconds found) {
  return address + "|" + name + "|" + outcome + "|" +
         std::to_string(found.time_since_epoch().count());
}

store_settings settings(int cache_days = default_cache_days, bool read_only = false) {
  return {start, cache_days, read_only, fake_now};
}

// A database of this program's, made by the store and closed again.
void make_store(const std::string& path) {
  name_store store;
  ASSERT_EQ(store.open(path.c_str(), settings()), "");
}

class NameStore : public testing::Test {
 protected:
  void SetUp() override {
    clock_now = start;
    std::string pattern = (std::filesystem::temp_directory_path() / "name-store.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    path = folder + "/names.db";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  void make_database() const { make_store(path); }

  std::string folder;
  std::string path;
};

TEST_F(NameStore, FreshRowsAnswerAndStaleOnesDoNot) {
  struct freshness_case {
    const char* what;
    std::optional<std::string> name;
    std::string outcome;
    seconds age;  // how long before the run's start the row was found
    int cache_days;
    stored_outcome expected;
  };
  const std::optional<std::string> none;
  const std::string named = "host.example";
  const freshness_case cases[] = {
      // A name and no name: fresh for 7 days, and not a second more.
      {"named, 1 s old", named, "named", seconds(1), 7, stored_outcome::named},
      {"named, 7 days less 1 s", named, "named", days(7) - seconds(1), 7, stored_outcome::named},
      {"named, 7 days", named, "named", days(7), 7, stored_outcome::absent},
      {"named, 7 days and 1 s", named, "named", days(7) + seconds(1), 7, stored_outcome::absent},
      {"no name, 1 s old", none, "no name", seconds(1), 7, stored_outcome::no_name},
      {"no name, 7 days less 1 s", none, "no name", days(7) - seconds(1), 7,
       stored_outcome::no_name},
      {"no name, 7 days", none, "no name", days(7), 7, stored_outcome::absent},
      // Given up: fresh for an hour, whatever the days.
      {"given up, 1 s old", none, "given up", seconds(1), 7, stored_outcome::given_up},
      {"given up, 1 h less 1 s", none, "given up", seconds(3599), 7, stored_outcome::given_up},
      {"given up, 1 h", none, "given up", seconds(3600), 7, stored_outcome::absent},
      {"given up, 1 h and 1 s", none, "given up", seconds(3601), 7, stored_outcome::absent},
      {"given up, 1 day, 30 days", none, "given up", days(1), 30, stored_outcome::absent},
      // Other days.
      {"named, 1 day less 1 s, 1 day", named, "named", days(1) - seconds(1), 1,
       stored_outcome::named},
      {"no name, 1 day, 1 day", none, "no name", days(1), 1, stored_outcome::absent},
      {"named, 29 days, 30 days", named, "named", days(29), 30, stored_outcome::named},
      // 0 days: nothing answers, given up or not.
      {"named, 1 s, 0 days", named, "named", seconds(1), 0, stored_outcome::absent},
      {"no name, 1 s, 0 days", none, "no name", seconds(1), 0, stored_outcome::absent},
      {"given up, 1 s, 0 days", none, "given up", seconds(1), 0, stored_outcome::absent},
      // Found when the run started, or after: not read.
      {"named, found at the start", named, "named", seconds(0), 7, stored_outcome::absent},
      {"named, found after the start", named, "named", seconds(-5), 7, stored_outcome::absent},
      {"given up, found after the start", none, "given up", seconds(-5), 7, stored_outcome::absent},
  };
  make_database();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = "192.0.2." + std::to_string(++n);
    database(path).put(address, c.name, c.outcome, start - c.age);
    name_store store;
    ASSERT_EQ(store.open(path.c_str(), settings(c.cache_days)), "");
    host_name_buffer buffer;
    const stored_answer answer = store.find(parsed(address), buffer);
    EXPECT_EQ(answer.outcome, c.expected);
    EXPECT_EQ(answer.name, c.expected == stored_outcome::named ? *c.name : "");
  }
}

TEST_F(NameStore, EverySpellingOfAnAddressSharesItsRow) {
  struct spelling_case {
    std::string recorded, looked_up, key;
  };
  const spelling_case cases[] = {
      // IPv4, and mapped into IPv6, each way.
      {"192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.8", "192.0.2.8", "192.0.2.8"},
      {"::FFFF:c000:209", "192.0.2.9", "192.0.2.9"},
      // IPv4 as inet_aton() reads it: octal, and one number.
      {"0300.0.2.10", "3221225994", "192.0.2.10"},
      // IPv6: case, zeros, and the longest run of zeros.
      {"2001:DB8:0:0::1", "2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:0db8::1:0:0:1", "2001:db8::1:0:0:1"},
      // The IPv4-compatible form is an IPv6 address of its own.
      {"::192.0.2.5", "0:0:0:0:0:0:c000:205", "::192.0.2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded + " then " + c.looked_up);
    std::filesystem::remove(path);
    clock_now = start - seconds(60);
    {
      name_store store;
      ASSERT_EQ(store.open(path.c_str(), settings()), "");
      store.record(parsed(c.recorded), stored_outcome::named, "host.example");
      store.flush();
      EXPECT_EQ(database(path).rows(),
                std::vector<std::string>{row_text(c.key, "host.example", "named", clock_now)});
    }
    name_store store;
    ASSERT_EQ(store.open(path.c_str(), settings()), "");
    host_name_buffer buffer;
    const stored_answer answer = store.find(parsed(c.looked_up), buffer);
    EXPECT_EQ(answer.outcome, stored_outcome::named);
    EXPECT_EQ(answer.name, "host.example");
  }
}

TEST_F(NameStore, NameThatFailsTheHostNameCheckIsNoAnswer) {
  struct name_case {
    std::string name;
    bool used;
  };
  const name_case cases[] = {
      {"host.example", true},
      {"host.example.", true},
      {"_gateway", true},
      // Bytes that would forge or garble a log.
      {"bad name.example", false},
      {"bad\x1b[2Jname", false},
      {"tab\there", false},
      {"caf\xc3\xa9.example", false},
      // Texts that pass for something else.
      {"192.0.2.075", false},
      {"-", false},
      {"", false},
      {"a..example", false},
      {std::string(250, 'a') + ".example", false},
  };
  make_database();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = "192.0.2." + std::to_string(++n);
    database(path).put(address, c.name, "named", start - seconds(60));
    name_store store;
    ASSERT_EQ(store.open(path.c_str(), settings()), "");
    host_name_buffer buffer;
    const stored_answer answer = store.find(parsed(address), buffer);
    EXPECT_EQ(answer.outcome, c.used ? stored_outcome::named : stored_outcome::absent);
    EXPECT_EQ(answer.name, c.used ? c.name : "");
  }
  // A row of a name that is no text at all, or a time that is no number.
  database(path).execute(
      "INSERT INTO names VALUES ('192.0.2.100', x'686f73742e6578616d706c65', 'named', 1)");
  database(path).execute(
      "INSERT INTO names VALUES ('192.0.2.101', 'host.example', 'named', 'yesterday')");
  name_store store;
  ASSERT_EQ(store.open(path.c_str(), settings()), "");
  host_name_buffer buffer;
  EXPECT_EQ(store.find(parsed("192.0.2.100"), buffer).outcome, stored_outcome::absent);
  EXPECT_EQ(store.find(parsed("192.0.2.101"), buffer).outcome, stored_outcome::absent);
}

TEST_F(NameStore, GivenUpNeverReplacesAName) {
  struct replace_case {
    const char* before;  // the row's outcome; nullptr for no row
    stored_outcome answer;
    bool replaced;      // whether the answer is the row now
    std::string after;  // the row's outcome then
  };
  const replace_case cases[] = {
      {nullptr, stored_outcome::given_up, true, "given up"},
      {nullptr, stored_outcome::named, true, "named"},
      {"named", stored_outcome::given_up, false, "named"},
      {"no name", stored_outcome::given_up, false, "no name"},
      {"given up", stored_outcome::given_up, true, "given up"},
      {"given up", stored_outcome::named, true, "named"},
      {"given up", stored_outcome::no_name, true, "no name"},
      {"named", stored_outcome::no_name, true, "no name"},
      {"no name", stored_outcome::named, true, "named"},
  };
  const unix_seconds before = start - days(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before != nullptr ? c.before : "no row") + " then " + c.after);
    std::filesystem::remove(path);
    make_database();
    const std::string name = "new.example";
    if (c.before != nullptr) {
      const bool named = std::string(c.before) == "named";
      database(path).put("192.0.2.1",
                         named ? std::optional<std::string>("old.example") : std::nullopt, c.before,
                         before);
    }
    clock_now = start + seconds(10);
    {
      name_store store;
      ASSERT_EQ(store.open(path.c_str(), settings()), "");
      store.record(parsed("192.0.2.1"), c.answer, name);
    }
    const bool named = c.after == "named";
    const std::string kept_name = named ? (c.replaced ? name : "old.example") : "NULL";
    EXPECT_EQ(database(path).rows(),
              std::vector<std::string>{
                  row_text("192.0.2.1", kept_name, c.after, c.replaced ? clock_now : before)});
  }
}

TEST_F(NameStore, RowsOfThisRunAreNotRead) {
  name_store store;
  ASSERT_EQ(store.open(path.c_str(), settings()), "");
  clock_now = start + seconds(1);
  store.record(parsed("192.0.2.1"), stored_outcome::named, "host.example");
  store.flush();
  // In the database, for the next run, and not for this one.
  EXPECT_EQ(database(path).rows(),
            std::vector<std::string>{row_text("192.0.2.1", "host.example", "named", clock_now)});
  host_name_buffer buffer;
  EXPECT_EQ(store.find(parsed("192.0.2.1"), buffer).outcome, stored_outcome::absent);
  // Another run's, written while this one runs.
  database(path).put("192.0.2.2", "other.example", "named", start + seconds(2));
  EXPECT_EQ(store.find(parsed("192.0.2.2"), buffer).outcome, stored_outcome::absent);
}

TEST_F(NameStore, RowsAreCommittedInBatchesWithinASecond) {
  name_store store;
  ASSERT_EQ(store.open(path.c_str(), settings()), "");
  store.record(parsed("192.0.2.1"), stored_outcome::named, "host.example");
  // Committed by the store's thread without a flush: within a second, and
  // here within 20 on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (database(path).rows().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(database(path).rows().size(), 1U);

  // One transaction for all of them: a few dozen pages in the -wal, where a
  // commit of each would write at least a page each, 4 MiB and more.
  constexpr int many = 2000;
  for (int i = 0; i < many; ++i) {
    const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    store.record(parsed(address), stored_outcome::named, "host-" + std::to_string(i) + ".example");
  }
  store.flush();
  EXPECT_EQ(database(path).texts("SELECT count(*) FROM names"),
            std::vector<std::string>{std::to_string(many + 1)});
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), 1024U * 1024U);
}

TEST_F(NameStore, WaitsForAnotherRunsLockThenFails) {
  name_store store;
  ASSERT_EQ(store.open(path.c_str(), settings()), "");
  {
    // Another writer holds the lock for a while, far less than the store's
    // tries take together (most_busy_tries of busy_wait and batch_time).
    database other(path);
    other.execute("BEGIN IMMEDIATE");
    std::thread release([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      other.execute("COMMIT");
    });
    store.record(parsed("192.0.2.1"), stored_outcome::named, "host.example");
    store.flush();
    release.join();
  }
  EXPECT_EQ(store.take_failure(), "");
  EXPECT_EQ(database(path).rows().size(), 1U);

  // And one that keeps it: the batch fails in the end, in SQLite's words.
  database other(path);
  other.execute("BEGIN IMMEDIATE");
  store.record(parsed("192.0.2.2"), stored_outcome::named, "host.example");
  store.flush();
  EXPECT_EQ(store.take_failure(), path + ": database is locked");
  other.execute("COMMIT");
  EXPECT_EQ(database(path).rows().size(), 1U);
}

TEST_F(NameStore, RefusesWhatIsNotItsOwnDatabase) {
  struct refusal_case {
    const char* what;
    void (*make)(const std::string& file);
    std::string message;  // after the path
    bool read_only = false;
  };
  const refusal_case cases[] = {
      {"random bytes",
       [](const std::string& file) {
         std::mt19937 bytes(35);
         std::string text(8192, '\0');
         for (char& c : text) c = static_cast<char>(bytes());
         std::ofstream(file, std::ios::binary) << text;
         chmod(file.c_str(), 0600);
       },
       ": file is not a database"},
      {"a missing folder", [](const std::string& /*path*/) {}, ": No such file or directory"},
      {"a missing file, read-only", [](const std::string& /*path*/) {},
       ": No such file or directory", true},
      {"a folder", [](const std::string& file) { mkdir(file.c_str(), 0700); }, ": Is a directory"},
      {"a FIFO", [](const std::string& file) { mkfifo(file.c_str(), 0600); },
       ": not a regular file"},
      {"a symbolic link",
       [](const std::string& file) {
         make_store(file + ".real");
         EXPECT_EQ(symlink((file + ".real").c_str(), file.c_str()), 0);
       },
       ": a symbolic link, which is not followed"},
      {"group may write",
       [](const std::string& file) {
         make_store(file);
         chmod(file.c_str(), 0620);
       },
       ": group or others may write it"},
      {"others may write, read-only",
       [](const std::string& file) {
         make_store(file);
         chmod(file.c_str(), 0602);
       },
       ": group or others may write it", true},
      // A -wal that SQLite reads, with a commit in it: an empty one it makes anew.
      {"group may write the -wal",
       [](const std::string& file) {
         make_store(file);
         {
           database db(file);
           db.keep_wal();
           db.put("192.0.2.1", std::nullopt, "no name", start);
         }
         chmod((file + "-wal").c_str(), 0660);
       },
       "-wal: group or others may write it"},
      {"another version",
       [](const std::string& file) {
         make_store(file);
         database(file).execute("PRAGMA user_version = 2");
       },
       ": schema version 2, not 1 as this program's"},
      {"another program's tables",
       [](const std::string& file) {
         database(file).execute("CREATE TABLE names (address TEXT, name TEXT)");
         chmod(file.c_str(), 0600);
       },
       ": holds tables of another program"},
      {"this version, other columns",
       [](const std::string& file) {
         database db(file);
         db.execute("CREATE TABLE names (address TEXT PRIMARY KEY, host TEXT)");
         db.execute("PRAGMA user_version = 1");
         chmod(file.c_str(), 0600);
       },
       ": table names has no column named name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    mkdir(folder.c_str(), 0700);
    const std::string db =
        std::string(c.what) == "a missing folder" ? folder + "/none/names.db" : path;
    c.make(db);
    const std::string bytes = file_bytes(db);
    name_store store;
    EXPECT_EQ(store.open(db.c_str(), settings(7, c.read_only)), db + c.message);
    EXPECT_TRUE(store.descriptors().empty());
    EXPECT_TRUE(same_bytes(file_bytes(db), bytes)) << "the file is left as it was";
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/none"));
}

TEST_F(NameStore, RefusesADatabaseOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  make_database();
  ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
  for (const bool read_only : {false, true}) {
    name_store store;
    EXPECT_EQ(store.open(path.c_str(), settings(7, read_only)),
              path + ": owned by another user (uid 12345)");
  }
}

TEST_F(NameStore, MakesAMissingOrEmptyFileTheOwnersAlone) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an empty file" : "no file");
    std::filesystem::remove(path);
    if (empty) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // A umask that leaves the owner no write, and one that takes nothing.
    for (const mode_t mask : {mode_t{0277}, mode_t{0}}) {
      const mode_t old = umask(mask);
      {
        name_store store;
        EXPECT_EQ(store.open(path.c_str(), settings()), "");
        store.record(parsed("192.0.2.1"), stored_outcome::no_name, "");
      }
      umask(old);
      struct stat file {};
      ASSERT_EQ(stat(path.c_str(), &file), 0);
      EXPECT_EQ(file.st_mode & 07777, 0600U);
      EXPECT_EQ(database(path).texts("PRAGMA user_version"), std::vector<std::string>{"1"});
      EXPECT_EQ(database(path).texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
      EXPECT_EQ(database(path).rows(),
                std::vector<std::string>{row_text("192.0.2.1", "NULL", "no name", start)});
    }
  }
}

TEST_F(NameStore, ReadOnlyReadsAndWritesNothing) {
  make_database();
  database(path).put("192.0.2.1", "host.example", "named", start - seconds(60));
  const std::string bytes = file_bytes(path);
  {
    name_store store;
    ASSERT_EQ(store.open(path.c_str(), settings(7, true)), "");
    host_name_buffer buffer;
    EXPECT_EQ(store.find(parsed("192.0.2.1"), buffer).name, "host.example");
    store.record(parsed("192.0.2.2"), stored_outcome::named, "new.example");
    store.record(parsed("192.0.2.1"), stored_outcome::no_name, "");
    store.flush();
  }
  EXPECT_TRUE(same_bytes(file_bytes(path), bytes));
  EXPECT_EQ(database(path).rows(), std::vector<std::string>{row_text(
                                       "192.0.2.1", "host.example", "named", start - seconds(60))});

  // An empty file is an empty database, read-only too.
  const std::string empty = folder + "/empty.db";
  const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  name_store store;
  ASSERT_EQ(store.open(empty.c_str(), settings(7, true)), "");
  host_name_buffer buffer;
  EXPECT_EQ(store.find(parsed("192.0.2.1"), buffer).outcome, stored_outcome::absent);
  store.close();
  EXPECT_EQ(std::filesystem::file_size(empty), 0U);
}

// While it lives, a write past `bytes` into any file fails with EFBIG, as a
// full disk fails it, instead of killing the process with SIGXFSZ.
class file_size_failure {
 public:
  explicit file_size_failure(rlim_t bytes) : bound_(bytes) { old_ = std::signal(SIGXFSZ, SIG_IGN); }
  ~file_size_failure() { std::signal(SIGXFSZ, old_); }
  file_size_failure(const file_size_failure&) = delete;
  file_size_failure& operator=(const file_size_failure&) = delete;

 private:
  file_size_bound bound_;
  void (*old_)(int) = nullptr;
};

TEST_F(NameStore, WriteFailureIsReportedOnceAndTheRunGoesOn) {
  make_database();
  database(path).put("192.0.2.1", "host.example", "named", start - seconds(60));
  name_store store;
  ASSERT_EQ(store.open(path.c_str(), settings()), "");
  store.record(parsed("192.0.2.2"), stored_outcome::named, "kept.example");
  store.flush();
  EXPECT_EQ(store.take_failure(), "");
  EXPECT_FALSE(store.failed());
  {
    // Far below what the rows take: the -wal cannot grow past 256 KiB.
    const file_size_failure full(rlim_t{256} * 1024);
    for (int i = 0; i < 5000; ++i) {
      store.record(parsed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)),
                   stored_outcome::named, std::string(200, 'a') + ".example");
    }
    store.flush();
    EXPECT_TRUE(store.failed());
    EXPECT_EQ(store.take_failure(), path + ": disk I/O error (File too large)");
    EXPECT_EQ(store.take_failure(), "");
    // Rows from here on are dropped, with no word more.
    store.record(parsed("192.0.2.3"), stored_outcome::named, "dropped.example");
    store.flush();
    EXPECT_EQ(store.take_failure(), "");
    // Reading goes on.
    host_name_buffer buffer;
    EXPECT_EQ(store.find(parsed("192.0.2.1"), buffer).name, "host.example");
  }
  store.close();
  EXPECT_TRUE(store.failed());
  database db(path);
  EXPECT_EQ(db.texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(db.texts("SELECT address FROM names ORDER BY address"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

// The descriptors open now.
std::vector<int> open_descriptors() {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.push_back(std::stoi(entry.path().filename().string()));
  }
  // The listing's own is closed again by now.
  std::erase_if(open, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
  std::sort(open.begin(), open.end());
  return open;
}

TEST_F(NameStore, ListsEveryDescriptorItHolds) {
  make_database();
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read and write");
    const std::vector<int> before = open_descriptors();
    name_store store;
    ASSERT_EQ(store.open(path.c_str(), settings(7, read_only)), "");
    std::vector<int> opened;
    const std::vector<int> after = open_descriptors();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(opened));
    std::vector<int> listed(store.descriptors().begin(), store.descriptors().end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, opened);
    // Two connections, each on the file and its -wal, and the -shm they share.
    std::vector<std::string> names;
    for (const int fd : listed) {
      names.push_back(
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename());
      EXPECT_TRUE(store.owns(fd));
      EXPECT_TRUE(store.is_store_file(fd));
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        read_only ? std::vector<std::string>{"names.db", "names.db-shm", "names.db-wal"}
                  : std::vector<std::string>{"names.db", "names.db", "names.db-shm", "names.db-wal",
                                             "names.db-wal"};
    EXPECT_EQ(names, expected);
    // A descriptor of the caller's own on the file is not the store's, but
    // closing it would release the store's locks.
    const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(store.owns(own));
    EXPECT_TRUE(store.is_store_file(own));
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(store.is_store_file(other));
    EXPECT_FALSE(store.owns(other));
    ::close(other);
    store.close();
    ::close(own);
    EXPECT_TRUE(store.descriptors().empty());
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
