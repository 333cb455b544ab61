// SPDX-License-Identifier: MIT
// The filter: copies a stream of lines, putting the host name in place of an
// address at the start of each line.
//
// Each input line gives one output line. A first word that starts with a
// decimal digit and holds no NUL is replaced by what the host cache says for
// it; the white space before and after it becomes nothing and one blank; the
// rest of the line is copied byte for byte, and a newline ends it. A blank
// line comes out empty, and a line of one word as that word alone. A line
// that a read error cut off is written as it was read, with a newline, and is
// not looked up; then the error ends the run.
//
// Output is written out before each read of input and before each question
// to the resolver, so lines come out as soon as they are handled when the
// input or the name server is slow, and a run that is killed has written every
// line it handled before the lookup under way. Failures end the run (fatal.h).
#pragma once

#include <cstddef>

#include "host_cache.h"

// Block size of reading and writing; the read buffer grows past it for longer lines.
inline constexpr std::size_t default_block_size = std::size_t{128} * 1024;

// Runs the filter from `in_fd` to `out_fd` until input ends.
void filter_stream(int in_fd, int out_fd, host_cache& hosts,
                   std::size_t block_size = default_block_size);
