// The files of an outgoing queue: work files written in place and moved
// into view whole, locks that end with their holder, and reads and writes
// at a position.
//
// A queue's reader must never see half a file, and two writers must never
// take the same name: so a file is written under a name of its own,
// flushed, and moved to its queued name by a move that never replaces
// what is there. A lock is the system's advisory lock on an open file: it
// goes when its handle is closed, or its holder ends in any way, SIGKILL
// included, so a holder that died never blocks the queue.
//
// Owns: nothing itself; what it opens comes back in a `handle` (handle.h),
// which closes it and so lets its lock go. Names are taken from the
// current directory; nothing here follows a symbolic link as a name's
// last part.
// Failure: false, -1 or create_result::failed; nothing is thrown, and
// nothing here ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/handle.h"

namespace dovrin::platform {

// Creates a new file `name`, readable and writable by its owner alone,
// whatever the umask, refusing to replace or follow anything already
// there; open for reading and writing. Unlike create_private_file, an end
// request leaves it where it is.
create_result create_work_file(const char* name, handle& file);

// Opens the lock file `name` for reading and writing, making it (its
// owner's alone) when it is missing; a link or anything but a regular
// file is refused.
bool open_lock_file(const char* name, handle& file);

enum class lock_result { locked, busy, failed };

// Takes the exclusive lock of `file`, waiting at most `wait_milliseconds`
// for its holder to let it go (0: not at all). `busy` when it is still
// held then. Held until `file` is closed.
lock_result lock_file(const handle& file, unsigned wait_milliseconds);

// Writes all `size` bytes at `offset`; the file's position stays where it
// was. False when not all of them went in.
bool write_at(const handle& file, std::uint64_t offset, const void* data, std::size_t size);

// Reads up to `size` bytes from `offset`. Result: the count (>0), 0 at the
// end, -1 when reading failed.
long read_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size);

// Sets the position the next read_file or write_all of `file` starts at,
// and so where a program given `file` as its input begins to read.
bool seek_file(const handle& file, std::uint64_t offset);

// Moves the entry `from` to `to` (both in the same file system), never
// replacing an entry already named `to`: `created` when moved, `exists`
// when `to` was there (nothing moved), `failed` otherwise (`from` gone
// included).
create_result move_entry(const char* from, const char* to);

}  // namespace dovrin::platform
