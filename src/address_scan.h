// SPDX-License-Identifier: MIT
// Finding every address in a line, wherever it stands in it.
//
// A run is a maximal stretch of the bytes 0-9 a-f A-F . and : in the line. A
// run is an address only when the bytes on either side of it, where there are
// any, are no ASCII letter, digit or '_' (so "addr:192.0.2.7" is one run, and
// no address), and neither '%' (a zone, "fe80::1%eth0") nor '/' with 1 to 3
// digits after it, then the line's end or a byte that is no letter, digit,
// '_', '.' or '/', follows it (a network, "10.0.0.0/8"; a path such as
// "/192.0.2.7/2024/x" is none). Such a run is an address by the first of:
// 1. inet_pton(AF_INET) reads the whole run: four decimal numbers, none with
//    a leading zero;
// 2. with `ipv6`, inet_pton(AF_INET6) reads the whole run;
// 3. the run is an address by (1), then ':' and 1 to 5 decimal digits (a
//    port): the address is the part before the ':';
// 4. the run ends in '.' or ':' (a sentence's end, "client 192.0.2.7: x"),
//    and is an address by (1) to (3) without that last byte, which is then
//    no part of the address.
// The neighbours, '%' and '/' are those of the run as found, before (4) takes
// its last byte off.
//
// What a caller relies on:
// - next() gives the addresses of the line in order, each once, none
//   overlapping another; every byte outside them is the caller's to copy as
//   it stands.
// - The span of each is the address text alone, as it stood in the line: the
//   IPv4 part of a port form, a run less its trimmed last byte.
// - Its value, which address_value() reads from that text when it is asked
//   for, is the one to name: an IPv4 address mapped into IPv6
//   ("::ffff:192.0.2.7", "::FFFF:c000:207") is its IPv4 address
//   (named_address() in resolver.h), so that it is asked about and confirmed
//   as IPv4. The scan tells an address by its text alone, and finds no
//   value: a caller that knows the text already, as most of a log's
//   addresses are known, does without it.
// - The line may hold any bytes, NUL among them; it is read, never written,
//   and must outlive the scan. A scan allocates nothing and calls nothing that
//   blocks; one thread uses a scan.
//
// A caller that copies a line with its addresses replaced:
//
//   address_scan scan(line, ipv6);
//   std::size_t copied = 0;
//   for (found_address found; scan.next(found); copied = found.end()) {
//     put(line.substr(copied, found.offset - copied));
//     const std::string_view text = line.substr(found.offset, found.size);
//     put(text_for(text, address_value(text)));
//   }
//   put(line.substr(copied));
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "resolver.h"

struct found_address {
  std::size_t offset = 0;  // where the address text starts in the line
  std::size_t size = 0;    // its bytes; never 0

  std::size_t end() const { return offset + size; }
};

// The value of `text`, the text of an address that next() found.
host_address address_value(std::string_view text);

// Whether `text` is an IPv4 address as inet_pton(AF_INET) reads it: four
// decimal numbers of 0 to 255, none with a leading zero, joined by three dots,
// and nothing else; if so, sets `address` to it. Any byte may be in `text`,
// and the whole of it is read: a NUL is no digit, so a text with one is none.
bool read_ipv4(std::string_view text, in_addr& address);

class address_scan {
 public:
  // `line` comes without its newline. With `ipv6`, IPv6 texts are addresses
  // too; without it, a run with a ':' is an address only as a port form.
  address_scan(std::string_view line, bool ipv6) : line_(line), ipv6_(ipv6) {}

  // The next address of the line, after those given before: true with
  // `found` set, or false once there is none left, and on every call after.
  bool next(found_address& found);

 private:
  // Whether the run that holds the '.' or ':' at `at`, the first of the
  // run's that is looked at, is an address.
  bool read_run(std::size_t at, found_address& found);

  std::string_view line_;
  bool ipv6_;
  // The line is looked at in blocks of 64 bytes, a bit of a mask for each,
  // bit 0 being the block's first. Only a '.' that another is at most five
  // bytes before (and, with `ipv6`, a ':' that a '.' or ':' is) is looked at,
  // with the bytes around it: every address holds one, as IPv4 has three dots
  // and IPv6 two colons at least, a group of digits apart. Most '.' of a log,
  // in host names, versions and file names, have none so close.
  std::size_t block_ = 0;         // where the block at hand starts in the line
  std::size_t next_block_ = 0;    // where the next starts, past the line's end once there is none
  std::uint64_t separators_ = 0;  // the '.' (and ':') of the block at hand
  std::uint64_t candidates_ = 0;  // those of them still to look at
  // Where the search goes on: the end of the last run whose end is known.
  std::size_t from_ = 0;
};
