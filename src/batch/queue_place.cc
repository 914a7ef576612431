/*
 * Moves the process's current directory step by step from the spool to out and on to a neighbour's
 * queue, checking each directory as it is entered. `enter_outgoing` comes first and yields the
 * absolute name that `enter_neighbour` starts from. `take_lock` opens its file by a relative name,
 * so the queue must have been entered before it is called. `queued_neighbours` works from the
 * absolute name alone and leaves the current directory where it is.
 */
#include "batch/queue_place.h"

#include <algorithm>

#include "batch/names.h"
#include "check/spool.h"
#include "check/text_out.h"
#include "platform/files.h"
#include "platform/queue_files.h"

namespace dovrin::batch {

namespace {

// Enters the directory `name` below the current one, made first (ours
// alone) when `make` and it is missing.
bool enter_ours(const std::string& name, bool make, const std::string& shown, std::string& why) {
  if (platform::enter_private_directory(name.c_str())) return true;
  // Only a missing entry is made. One that exists but was refused is left as it is and reported
  // below.
  if (make && !platform::entry_exists(name.c_str())) {
    // Another run may make it at the same moment; either one's will do.
    platform::make_private_directory(name.c_str());
    // Entering again decides the outcome, not the result of the making, so a directory another run
    // made first passes the same check.
    if (platform::enter_private_directory(name.c_str())) return true;
  }
  if (!platform::entry_exists(name.c_str())) {
    why = shown + " does not exist";
  } else {
    why = shown +
          " is not a directory of ours that only we can write to (a link, another user's, or open "
          "to others)";
  }
  return false;
}

// Makes sure the directory is there but does not enter it, so the current directory stays in the
// queue.
bool make_ours(const char* name, const std::string& shown, std::string& why) {
  platform::entry_facts facts;
  if (platform::look_up_entry(name, facts) && facts.kind == platform::entry_kind::directory) {
    return true;
  }
  if (platform::make_private_directory(name)) return true;
  // The making also fails when another run made the directory since the first look; a second look
  // accepts that one.
  if (platform::look_up_entry(name, facts) && facts.kind == platform::entry_kind::directory) {
    return true;
  }
  why = shown + " cannot be made";
  return false;
}

}  // namespace

// After a failure the current directory may already be the spool or out, so the caller cannot
// count on being where it started.
bool enter_outgoing(const char* defaults_file, std::string& out, std::string& why) {
  std::string spool;
  if (!check::find_spool(defaults_file, spool, why)) return false;
  if (!platform::enter_trusted_directory(spool.c_str())) {
    why = "the spool " + check::escaped(spool) +
          " cannot be entered, or it or a directory above it may be changed by another user than "
          "us or root (dovrin-batch runs as the spool's owner)";
    return false;
  }
  // `make` is false: a missing out is reported with a hint on how to make it, never made here.
  if (!enter_ours("out", false, "the queue directory " + check::escaped(spool) + "/out", why)) {
    why += " (dpkg-reconfigure dovrin makes it, or mkdir -m 0700 as the spool's owner)";
    return false;
  }
  if (!platform::current_directory(out)) {
    why = "the queue directory cannot be named";
    return false;
  }
  return true;
}

bool enter_neighbour(const std::string& out, std::string_view neighbour, bool make,
                     std::string& why) {
  // Entered by its absolute name, so this works even when the current directory is another
  // neighbour's queue. `neighbour` must have passed `system_name_fault`, as it is used as a
  // directory name and shown unescaped.
  if (!platform::enter_trusted_directory(out.c_str())) {
    why = "the queue directory " + check::escaped(out) + " cannot be entered";
    return false;
  }
  const std::string shown = check::escaped(out) + "/" + std::string(neighbour);
  if (!enter_ours(std::string(neighbour), make, "the queue " + shown, why)) return false;
  // These are relative names, so they come after the queue is entered. Writers put their files
  // straight into tmp and rely on it being there.
  return make_ours(tmp_directory, shown + "/" + tmp_directory, why) &&
         make_ours(sending_directory, shown + "/" + sending_directory, why);
}

bool queued_neighbours(const std::string& out, std::vector<std::string>& names, std::string& why) {
  std::vector<std::string> entries;
  names.clear();
  if (!platform::list_directory(out.c_str(), entries)) {
    why = "the queue directory " + check::escaped(out) + " cannot be read";
    return false;
  }
  for (const std::string& entry : entries) {
    std::string path;
    platform::entry_facts facts;
    // Entries that could not be a neighbour's name, or are not directories, are skipped silently;
    // with none left the result is true and an empty list.
    if (system_name_fault(entry) == nullptr && platform::full_path(out, entry, path) &&
        platform::look_up_entry(path.c_str(), facts) &&
        facts.kind == platform::entry_kind::directory) {
      names.push_back(entry);
    }
  }
  std::sort(names.begin(), names.end());
  return true;
}

// `busy` is set only when another run holds the lock; it stays false when the file cannot be
// opened or locking fails, so a caller can tell the cases apart.
bool take_lock(const char* name, unsigned wait_milliseconds, platform::handle& lock, bool& busy,
               std::string& why) {
  busy = false;
  if (!platform::open_lock_file(name, lock)) {
    why = std::string("the lock file ") + name + " cannot be opened";
    return false;
  }
  switch (platform::lock_file(lock, wait_milliseconds)) {
    case platform::lock_result::locked:
      return true;
    case platform::lock_result::busy:
      busy = true;
      why = std::string("the lock ") + name + " is held by another run" +
            (wait_milliseconds > 0 ? " for too long" : "");
      break;
    case platform::lock_result::failed:
      why = std::string("the lock ") + name + " cannot be taken";
      break;
  }
  // Reached only when the lock was not taken: the caller gets an empty handle back, not an open
  // file without its lock.
  lock.reset();
  return false;
}

}  // namespace dovrin::batch
