// Writing to open objects, the directories and files of the broken-batch
// store, and reading, listing and removing the files dovrin-check is named.
//
// A directory is trusted when no one but ourselves (or the system's
// administrator) can replace, rename or remove what we put in it: owned by
// our effective user or the administrator, and not writable by others,
// unless others may only remove what is their own there (the sticky bit);
// and every directory on the way to it from the root is trusted too, the
// directories holding any link on the way included, since whoever may
// change one of them decides where the names in it lead.
//
// Owns: nothing itself; a created file comes back in a `handle`, which
// closes it. The current directory is the process's and changes only
// through the `enter_...` operations.
// Failure: false, a short count or create_result::failed; nothing is
// thrown, and a lack of memory is reported as failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"

namespace dovrin::platform {

// Writes all `size` bytes, waiting while a pipe is full; stops early only
// when the object refuses more (a broken pipe, a full disk, a size limit).
// Result: the number of bytes that went in.
std::size_t write_all(const handle& to, const void* data, std::size_t size);

// Flushes a file's data to stable storage.
bool sync_file(const handle& file);

// The name of `file` in `directory`: an absolute directory, or a PATH
// element, where empty stands for the directory the process started in and
// a relative one is taken from there, never from the current directory
// (after a failure that is Errors, below a directory others may share).
// For an absolute directory the result is the full name. For a relative one
// it is what the layer's program search and start take from the start
// directory through the descriptor it holds on it (programs.h): on POSIX a
// relative name, so that a start directory renamed or replaced since
// changes nothing. Where no program can be started through a descriptor
// (Win32), a relative element is not searched at all. False when it cannot
// be formed, and so for a relative directory when the start directory
// could not be held, or on Win32.
bool full_path(std::string_view directory, std::string_view file, std::string& name);

// Enters `path` when it is a trusted directory; false (staying where we
// are) when it is not, or cannot be entered.
bool enter_trusted_directory(const char* path);

// Enters the directory `name`, never through a symbolic link, when it is
// private: owned by us or the administrator and writable by nobody else at
// all. False (staying where we are) otherwise.
bool enter_private_directory(const char* name);

enum class trust { trusted, not_trusted, cannot_tell };

// Whether the current directory is trusted (as above); cannot_tell when
// the judgement itself failed for want of a descriptor or of memory.
trust current_directory_trust();

// The absolute name of the current directory; false when it cannot be had.
bool current_directory(std::string& path);

// Creates a directory that only its owner can enter, whatever the umask.
bool make_private_directory(const char* name);

// True when the current directory holds an entry of this name of any kind,
// a dangling symbolic link included.
bool entry_exists(const char* name);

enum class create_result { created, exists, failed };

// Creates a new file readable and writable by its owner alone, whatever the
// umask, refusing to replace or follow anything that is already there. Until
// `keep_saved_file` (process.h), an end request removes it again.
create_result create_private_file(const char* name, handle& file);

// Flushes the current directory, so that what was created in it survives a
// crash along with its data. On Win32, a file system that offers no flush
// of a directory, or refuses the handle for one, counts as done: its
// entries are as durable as it makes them.
bool sync_current_directory();

// --- Files named on a command line (dovrin-check) -------------------------

// Why a file could not be opened, as far as a user can act on it.
enum class open_refusal {
  none,
  missing,           // nothing of that name
  not_permitted,     // it is there, and we may not read it
  not_a_plain_file,  // a link, a directory or a device, refused as asked
  other,             // anything else the system said
};

// Opens the file `path` for reading only. With `plain_file_only`, a
// symbolic link as the last part of the path is not followed and anything
// but a regular file is refused: for a file whose bytes are handed on to
// another user, or which is removed afterwards. On failure `why`, when
// given, says why.
bool open_for_reading(const char* path, bool plain_file_only, handle& file,
                      open_refusal* why = nullptr);

// Reads what `file` has next, up to `size` bytes, untranslated. Result: the
// count (>0), 0 at its end, -1 when reading failed.
long read_file(const handle& file, char* buffer, std::size_t size);

// Reads up to `size` bytes of `file` from byte `offset` on, wherever its
// position stands (a child writing to it through a copy of the handle
// moves that), and leaves the position as it was. Result as read_file.
long read_file_at(const handle& file, std::uint64_t offset, char* buffer, std::size_t size);

// A new file with no name in `directory` (null: the system's place for
// temporary files), readable and writable by us alone whatever the umask,
// for reading and writing, and inherited by no program we start unless
// handed to it; it goes once its last handle is closed, a started
// program's included, and nobody else can open it meanwhile: for a batch
// a program we start reads, or what it writes, read back once it ends.
// Where the system cannot make one without a name, it is made under a
// fresh name that is removed at once.
bool create_unnamed_file(const char* directory, handle& file);

enum class entry_kind { missing, regular_file, directory, symbolic_link, other };

struct entry_facts {
  entry_kind kind = entry_kind::missing;
  std::uint64_t size = 0;  // in bytes, for a regular file
  calendar_time modified;  // the last change of its content, in local time
  // The system's number for the user who owns it (0 where the system has
  // no such number to give).
  unsigned long owner = 0;
};

// What `path` names, a symbolic link as its last part not followed. False
// when it cannot be looked at; an entry that does not exist is no failure
// (kind `missing`).
bool look_up_entry(const char* path, entry_facts& facts);

// The names in the directory `path`, without "." and "..", in no
// particular order. False when it cannot be read.
bool list_directory(const char* path, std::vector<std::string>& names);

// Removes the entry `path`; a link goes itself, never what it points to.
bool delete_file(const char* path);

}  // namespace dovrin::platform
