// The input a check reads: a named file, or standard input, behind an
// input stream that applies dovrin's reading rules to either alike, and
// the same input once more from its start, untranslated, for the question
// of what the translation took out.
//
// Owns: the file's handle, which closes with it, the stream with its
// buffer, and for standard input a copy of its first raw_head_size bytes
// as they came. It stays where it was made (the stream holds its address).
// Failure: `opened` is false when the file could not be opened, with why
// in `refusal`; reading failures show in the stream, as they do for
// dovrin.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "check/counted_returns.h"
#include "intake/input_stream.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace dovrin::check {

class batch_input {
 public:
  // `path` null or "-": standard input. With `plain_file_only`, a link
  // or anything but a regular file is refused (files.h).
  static constexpr std::size_t raw_head_size = std::size_t{256} * 1024;

  explicit batch_input(const char* path, bool plain_file_only = false);
  batch_input(const batch_input&) = delete;
  batch_input& operator=(const batch_input&) = delete;

  bool opened() const { return opened_; }
  platform::open_refusal refusal() const { return refusal_; }
  bool is_standard_input() const { return standard_input_; }
  // The name reports give it.
  const std::string& name() const { return name_; }
  input_stream& stream() { return *stream_; }

  // The input from its start, untranslated: a named file opened once more
  // (-1 when it cannot be), standard input from the copy of its first
  // bytes (-2 once the copy is used up and the input went on past it).
  raw_read raw_again() const;

 private:
  static long read_standard_input_keeping_head(void* context, char* buffer, std::size_t size);

  platform::handle file_;
  std::unique_ptr<input_stream> stream_ = std::make_unique<input_stream>();
  std::string name_;
  bool standard_input_ = false;
  bool opened_ = false;
  bool plain_file_only_ = false;
  platform::open_refusal refusal_ = platform::open_refusal::none;
  std::string head_;         // standard input's first bytes, untranslated
  bool head_is_all_ = true;  // nothing came after them
};

// "cannot be opened: not readable by you", and the like.
std::string refusal_text(platform::open_refusal why);

// True when `path` names standard input (null or "-").
bool names_standard_input(const char* path);

}  // namespace dovrin::check
