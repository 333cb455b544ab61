#include "filter.h"

#include <string_view>

#include "fatal.h"
#include "line_reader.h"
#include "line_split.h"
#include "output_buffer.h"

namespace {

void write_line(output_buffer& out, host_cache& hosts, std::string_view line) {
  const line_fields fields = split_line(line);
  out.write_line(is_address_candidate(fields) ? hosts.lookup_host(fields.word) : fields.word,
                 fields.rest);
}

}  // namespace

void filter_stream(int in_fd, int out_fd, host_cache& hosts, std::size_t block_size) {
  line_reader in(in_fd, block_size);
  output_buffer out(out_fd, block_size);
  write_out_before_exit(&out);
  std::string_view line;
  do {
    while (in.next(line)) write_line(out, hosts, line);
    out.flush();
  } while (in.fill());
  write_out_before_exit(nullptr);
}
