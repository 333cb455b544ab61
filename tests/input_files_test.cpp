// SPDX-License-Identifier: MIT
#include "input_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stream_helpers.h"

namespace {

TEST(InputFiles, TellsTheDescriptorThatAPathNames) {
  struct path_case {
    const char* path;
    int fd;
  };
  const path_case cases[] = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/7", 7},
      {"/proc/self/fd/12", 12},
      // Anything else is a path like any other.
      {"/dev/fd/", -1},
      {"/dev/fd/+1", -1},
      {"/dev/fd/-1", -1},
      {"/dev/fd/1x", -1},
      {"/dev/fd/ 1", -1},
      {"/dev/fd/99999999999999999999", -1},
      {"/proc/self/fd", -1},
      {"/proc/1/fd/3", -1},
      {"/dev/stdin/", -1},
      {"dev/fd/3", -1},
      {"-", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(descriptor_named_by(c.path), c.fd);
  }
}

// Every line of `files`, as the loop takes them, "!" before a cut one.
std::vector<std::string> lines_of(input_files& input) {
  std::vector<std::string> lines;
  input.start();
  for (int turns = 0; !input.done() && turns < 1000; ++turns) {
    std::string_view line;
    for (input_files::line_kind kind; (kind = input.next(line)) != input_files::line_kind::none;) {
      std::string text = kind == input_files::line_kind::cut ? "!" : "";
      lines.push_back(text.append(line));
    }
    // Regular files are always readable.
    if (!input.done()) input.read_more();
  }
  return lines;
}

TEST(InputFiles, JoinsFilesAsCatDoes) {
  char first[] = "/tmp/input-files-test.XXXXXX";
  char second[] = "/tmp/input-files-test.XXXXXX";
  for (char* path : {first, second}) {
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_everything(fd, path == first ? "a\nb" : "c\nd"));
    close(fd);
  }
  const int own = memory_file("");
  const std::string named_own = "/dev/fd/" + std::to_string(own);
  const char* files[] = {first, "/nonexistent/x", named_own.c_str(), second};
  input_files input(files, {}, 4);
  input.own_descriptor(own);
  // The last line of one FILE goes on into the next, past those that fail,
  // and the last one's last line ends the input.
  EXPECT_EQ(lines_of(input), (std::vector<std::string>{"a", "bc", "d"}));
  EXPECT_EQ(input.status(), 1);
  EXPECT_EQ(input.read_error(), 0);
  const char* fine[] = {second};
  input_files plain(fine, {}, 4);
  EXPECT_EQ(lines_of(plain), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(plain.status(), 0);
  close(own);
  unlink(first);
  unlink(second);
}

TEST(InputFiles, EndsAtAClosedStandardInput) {
  const char* files[] = {"-"};
  input_files input(files, {1 << STDIN_FILENO}, 4);
  EXPECT_TRUE(lines_of(input).empty());
  EXPECT_EQ(input.read_error(), EBADF);
}

}  // namespace
