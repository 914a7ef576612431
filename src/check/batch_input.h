// The input a check reads: a named file, or standard input, behind an
// input stream that applies dovrin's reading rules to either alike.
//
// Owns: the file's handle, which closes with it, and the stream with its
// buffer. It stays where it was made (the stream holds its address).
// Failure: `opened` is false when the file could not be opened; reading
// failures show in the stream, as they do for dovrin.
#pragma once

#include <memory>
#include <string>

#include "intake/input_stream.h"
#include "platform/handle.h"

namespace dovrin::check {

class batch_input {
 public:
  // `path` null or "-": standard input. With `plain_file_only`, a link
  // or anything but a regular file is refused (files.h).
  explicit batch_input(const char* path, bool plain_file_only = false);
  batch_input(const batch_input&) = delete;
  batch_input& operator=(const batch_input&) = delete;

  bool opened() const { return opened_; }
  bool is_standard_input() const { return standard_input_; }
  // The name reports give it.
  const std::string& name() const { return name_; }
  input_stream& stream() { return *stream_; }

 private:
  platform::handle file_;
  std::unique_ptr<input_stream> stream_ = std::make_unique<input_stream>();
  std::string name_;
  bool standard_input_ = false;
  bool opened_ = false;
};

// True when `path` names standard input (null or "-").
bool names_standard_input(const char* path);

}  // namespace dovrin::check
