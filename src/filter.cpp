// SPDX-License-Identifier: MIT
#include "filter.h"

#include <string_view>

#include "fatal.h"
#include "line_reader.h"
#include "line_split.h"
#include "output_buffer.h"

namespace {

void write_line(output_buffer& out, host_cache& hosts, std::string_view line) {
  const tested_line split = hosts.split(line);
  out.write_line(hosts.lookup_host(split), split.fields.rest);
}

// Before a lookup that may block: a failed write ends the run as any other.
void write_out(void* out) { static_cast<output_buffer*>(out)->flush(); }

// On the way out of a run that failed: that failure is the one reported.
void write_out_quietly(void* out) {
  static_cast<void>(static_cast<output_buffer*>(out)->try_flush());
}

// While it lives, the lines handled so far are written out before the
// resolver is asked, and before an early exit.
class write_out_hooks {
 public:
  write_out_hooks(output_buffer& out, host_cache& hosts) : hosts_(hosts) {
    hosts_.before_asking(write_out, &out);
    write_out_before_exit(write_out_quietly, &out);
  }
  ~write_out_hooks() {
    write_out_before_exit(nullptr, nullptr);
    hosts_.before_asking(nullptr, nullptr);
  }
  write_out_hooks(const write_out_hooks&) = delete;
  write_out_hooks& operator=(const write_out_hooks&) = delete;

 private:
  host_cache& hosts_;
};

}  // namespace

void filter_stream(int in_fd, int out_fd, host_cache& hosts, std::size_t block_size) {
  line_reader in(in_fd, block_size);
  output_buffer out(out_fd, block_size);
  const write_out_hooks hooks(out, hosts);
  std::string_view line;
  do {
    while (in.next(line)) write_line(out, hosts, line);
    // Bytes that a read error cut off may be only the start of an address
    // (10.1 of 10.1.2.3): they go out as they came, and are not looked up.
    if (in.cut_line(line)) out.write_line(line, {});
    out.flush();
  } while (in.fill());
  if (in.error() != 0) die_read_error(in.error());
}
