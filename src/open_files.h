// SPDX-License-Identifier: MIT
// Descriptors that addr2name-parallel opens itself: its FILEs, its event and
// the one that -p writes through.
//
// None of them may take 0, 1 or 2: when a parent left a standard stream
// closed, a file opened then would be read or written as that stream.
#pragma once

#include <cstddef>

// `fd`, or a duplicate of it at 3 or above (close-on-exec) when it is below;
// `fd` is then closed. -1 stays -1, and errno tells why.
int above_standard_streams(int fd);

// Opens `path` for reading, close-on-exec, at 3 or above, without waiting
// for a FIFO's writer; -1 with errno set. The descriptor blocks on reads, and
// is to be read only once poll() says it is readable: a FIFO that has had no
// writer yet reads as ended.
int open_for_reading(const char* path);

// Opens the pipe, FIFO or terminal of `fd` again, for writing that never
// waits (O_NONBLOCK), close-on-exec, at 3 or above: a descriptor of the
// caller's own, so that the flags of `fd`, which other processes share,
// stay as they are. -1 for any other file, and when it cannot be opened:
// a regular file, whose offset the shell shares with the writers before and
// after; a socket, which /proc cannot open; a pseudo-terminal's master side,
// which would open a new terminal; a pipe that has no reader.
int open_again_for_writing(int fd);

// Puts /dev/null on each standard stream that is closed, so that no
// descriptor opened later takes its place. Returns the streams that were
// closed, as a mask of 1 << fd.
int fill_closed_standard_streams();

// How many lookups of one descriptor each fit beside the program's own, of
// `wanted` at most: RLIMIT_NOFILE, less the descriptors open now, less
// `own_to_come` that the program will open for itself. 0 when none fits.
std::size_t lookups_within_descriptor_limit(std::size_t wanted, std::size_t own_to_come);

// Whether a descriptor is left beside those open now.
bool descriptor_to_spare();
